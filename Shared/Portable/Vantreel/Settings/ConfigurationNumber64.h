#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// One 64-bit setting (ConfigurationAccess.h), read once when the object is made: the stored number,
// or the default when the setting is absent or malformed. It cannot be written.
// Ownership: copies of the names. Threads: one owner; the class holds no lock.
class ConfigurationNumber64 {
 public:
  ConfigurationNumber64(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                        UText<UTF8> variable, std::int64_t defaultValue);
  virtual ~ConfigurationNumber64() = default;

  std::int64_t Value() const noexcept { return value_; }

 private:
  SettingStoreKind kind_;
  CopiedUString<UTF8> application_;
  CopiedUString<UTF8> module_;
  CopiedUString<UTF8> variable_;
  std::int64_t value_;
};
