#pragma once
#include <cstdint>
#include <limits>

#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// One dated setting: the key "{section key}\{name}" in a hive with its values "value" and
// "effective date" (the internet date with the local offset, "Wed, 05 Jun 2024 10:00:00 +0200").
// Both are read once, on first use, and kept; the writes and deletions update what is kept. A
// setting object lives for one operation, so nothing is kept across operations.
// Ownership: a value. Threads: one thread at a time.
class RegImpSetting {
 public:
  RegImpSetting(RegistryRoot hive, UText<UTF8> sectionKeyPath, UText<UTF8> name);
  virtual ~RegImpSetting() = default;

  // Deletes the date; true also when there was none.
  virtual bool DeleteEffectiveDate() = 0;
  // Removes the key with its values; true also when there was none, which leaves the setting
  // absent.
  virtual bool DeleteKey() = 0;
  // Read the stored value and date into what is kept. A date that is empty or not a date counts as
  // none.
  virtual void ReadValue() = 0;
  virtual void ReadEffectiveDate() = 0;
  // Reads both once.
  virtual void Load();
  // Deletes the value, creating the key when missing; true also when there was no value.
  virtual bool DeleteValue() = 0;
  // Write the value (REG_SZ, no NUL) or the date.
  virtual bool WriteValue(UText<UTF8> text) = 0;
  virtual bool WriteEffectiveDate(Time effectiveDate) = 0;

  // A value or a date is stored.
  bool Exists();
  // A date but no value is stored.
  bool IsDeleted();
  // The value; empty when none.
  UText<UTF8> Value();
  // The date; the smallest Time when none.
  Time EffectiveDate();

  RegistryRoot Hive() const noexcept { return hive_; }
  UText<UTF8> KeyPath() const noexcept { return keyPath_.Text(); }
  UText<UTF8> Name() const noexcept { return name_.Text(); }

 protected:
  enum class State : std::uint8_t { kUnknown, kYes, kNo };

  void KeepValue(bool present, UText<UTF8> text);
  void KeepEffectiveDate(bool present, Time effectiveDate);

 private:
  RegistryRoot hive_;
  CopiedUString<UTF8> keyPath_;
  CopiedUString<UTF8> name_;
  State valueState_ = State::kUnknown;
  CopiedUString<UTF8> value_;
  State effectiveDateState_ = State::kUnknown;
  Time effectiveDate_ = std::numeric_limits<Time>::min();
};
