#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/ConstData.h"

// The character set of the content files that sites deliver (the "PMF" character set) and the
// system default character set, as IANA names. The run sequence resolves them once at start, after
// InitializeICU (Text/ICUInitialization.h), from DeterminePmfEncodingName (ContentCharacterSet.h),
// and hands a copy to each component that converts content text; tests build their own.
// Threads: a plain value, read-only once made.
class CharacterSetNames {
 public:
  // The names as given. A name longer than 48 bytes raises ConstDataCapacityExceeded.
  CharacterSetNames(const std::string& pmf, const std::string& systemDefault);

  // The IANA name of the converter that ICU opens for `name` (an empty name opens the default
  // converter), or DefaultCharsetIANAName when it cannot be opened; and the IANA name of ICU's
  // default converter. A resulting name longer than 48 bytes raises ConstDataCapacityExceeded.
  static CharacterSetNames Resolve(const std::string& name);

  // The content-file character set.
  const std::string& PmfName() const noexcept { return pmf_; }
  // The same name as a label.
  const ConstData<48>& PmfNameData() const noexcept { return pmfData_; }
  // The system default character set, which local text files without a byte-order mark are in.
  const ConstData<48>& DefaultNameData() const noexcept { return defaultData_; }

 private:
  std::string pmf_;
  ConstData<48> pmfData_;
  ConstData<48> defaultData_;
};
