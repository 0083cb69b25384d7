#pragma once
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// One text setting (ConfigurationAccess.h), read once when the object is made: the stored text (an
// empty one included), or the default when the setting is absent or not a REG_SZ. The value
// changes only through Write.
// Ownership: copies of the names and the value. Threads: one owner; the class holds no lock.
class ConfigurationString {
 public:
  ConfigurationString(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                      UText<UTF8> variable, UText<UTF8> defaultValue);
  virtual ~ConfigurationString() = default;

  UText<UTF8> Value() const noexcept { return value_.Text(); }
  // Stores the text (WriteConfigurationString; not protected) and then takes a copy as the value.
  // Raises ConfigurationStringWriteError, with the value unchanged, when the write fails.
  void Write(UText<UTF8> text);

 private:
  SettingStoreKind kind_;
  CopiedUString<UTF8> application_;
  CopiedUString<UTF8> module_;
  CopiedUString<UTF8> variable_;
  CopiedUString<UTF8> value_;
};
