#pragma once
#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The encoding of text whose character set is known by name only ("iso-8859-2", "Shift_JIS"): the
// label of bytes read from files, headers and file lists, used as the template argument of the text
// receivers that take such text (UTextReceiver<IANANamedTextEncoding>). The name is kept as given,
// in a ConstData<48>; comparing labels for equivalence belongs to the character-set code. Threads:
// a plain value.
class IANANamedTextEncoding {
 public:
  using CodeUnit = char;

  // The empty label.
  IANANamedTextEncoding() noexcept = default;
  // A name longer than 48 bytes raises ConstDataCapacityExceeded.
  explicit IANANamedTextEncoding(UText<UTF8> name) : name_(name) {}

  const ConstData<48>& Name() const noexcept { return name_; }
  UText<UTF8> Text() const noexcept { return name_.Text(); }
  bool IsEmpty() const noexcept { return name_.Length() == 0; }

 private:
  ConstData<48> name_;
};
