#pragma once
#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Settings/SettingStore.h"
#include "Shared/Portable/Vantreel/Settings/WSIInterface.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

namespace WindowsPlatform {

// The settings store in the registry: under the root key, one key per section, one key per setting
// below it holding "value" and "effective date" (RegImpSetting.h). The relay's store is
// HKEY_LOCAL_MACHINE "Software\Tarvok\DididaririRaderi\Settings" (ClientSettings.h).
// A dated write or deletion loads the stored date first; the value is written before the date, so
// a failure between them leaves the new value with the old date.
class WindowsSettingStore : public SettingStore<WindowsSettingIterator> {
 public:
  WindowsSettingStore(RegistryRoot hive, UText<UTF8> rootKeyPath);

  WindowsSettingIterator IterateSection(UText<UTF8> section) override;
  WindowsSettingIterator FindSetting(UText<UTF8> section, UText<UTF8> name) override;
  bool SetSetting(UText<UTF8> section, UText<UTF8> name, UText<UTF8> text, Time effectiveDate,
                  bool& skipped) override;
  bool WriteValue(UText<UTF8> section, UText<UTF8> name, UText<UTF8> text) override;
  bool WriteEffectiveDate(UText<UTF8> section, UText<UTF8> name, Time effectiveDate) override;
  bool DeleteSetting(UText<UTF8> section, UText<UTF8> name, Time effectiveDate,
                     bool& skipped) override;
  bool FlushRoot() override { return true; }
  bool FlushSection(UText<UTF8>) override { return true; }
  bool FlushSetting(UText<UTF8>, UText<UTF8>) override { return true; }
  bool RemoveSetting(UText<UTF8> section, UText<UTF8> name) override;

 private:
  CopiedUString<UTF8> SectionKeyPath(UText<UTF8> section) const;

  RegistryRoot hive_;
  CopiedUString<UTF8> rootKeyPath_;
};

}  // namespace WindowsPlatform
