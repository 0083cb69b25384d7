#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// One 32-bit setting (ConfigurationAccess.h), read once when the object is made: the stored number,
// or the default when the setting is absent or malformed (construction never raises for that).
// The value changes only through Write; a component that wants a fresh value makes a new object.
// Ownership: copies of the names. Threads: one owner; the class holds no lock.
class ConfigurationNumber {
 public:
  ConfigurationNumber(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                      UText<UTF8> variable, std::int32_t defaultValue);
  virtual ~ConfigurationNumber() = default;

  std::int32_t Value() const noexcept { return value_; }
  // Stores the number (WriteConfigurationNumber) and then takes it as the value. Raises
  // ConfigurationNumberWriteError, with the value unchanged, when the write fails: always for
  // kind 3 and kinds outside 0-3.
  void Write(std::int32_t number);

 private:
  SettingStoreKind kind_;
  CopiedUString<UTF8> application_;
  CopiedUString<UTF8> module_;
  CopiedUString<UTF8> variable_;
  std::int32_t value_;
};
