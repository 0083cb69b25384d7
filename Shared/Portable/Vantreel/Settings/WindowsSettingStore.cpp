/*
 * Maps a section and a name to a registry key path and works on a fresh WindowsSetting or
 * WSIInternal in each call, so the store itself caches no setting. SetSetting and DeleteSetting
 * compare dates before they write; WriteValue, WriteEffectiveDate and RemoveSetting act without
 * that check.
 */
#include "Shared/Portable/Vantreel/Settings/WindowsSettingStore.h"

#include <memory>

#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Settings/WSIInternal.h"
#include "Shared/Portable/Vantreel/Settings/WindowsSetting.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

namespace WindowsPlatform {

WindowsSettingStore::WindowsSettingStore(RegistryRoot hive, UText<UTF8> rootKeyPath)
    : hive_(hive), rootKeyPath_(rootKeyPath) {}

CopiedUString<UTF8> WindowsSettingStore::SectionKeyPath(UText<UTF8> section) const {
  return JoinText({rootKeyPath_.Text(), section}, "\\");
}

WindowsSettingIterator WindowsSettingStore::IterateSection(UText<UTF8> section) {
  auto iterator = std::make_unique<WSIInternal>(hive_, SectionKeyPath(section));
  // A new iterator stands before the first setting; this step puts it on that setting or at the
  // end.
  iterator->Next();
  return iterator;
}

WindowsSettingIterator WindowsSettingStore::FindSetting(UText<UTF8> section, UText<UTF8> name) {
  // An empty section or name gives null, whereas a setting that does not exist gives an iterator
  // already at its end.
  if (section.IsEmpty() || name.IsEmpty()) {
    return nullptr;
  }
  return std::make_unique<WSIInternal>(hive_, SectionKeyPath(section), name);
}

bool WindowsSettingStore::SetSetting(UText<UTF8> section, UText<UTF8> name, UText<UTF8> text,
                                     Time effectiveDate, bool& skipped) {
  CopiedUString<UTF8> stored(text);
  if (IsProtectedSettingName(name)) {
    stored = ProtectSettingValue(text);
  }
  WindowsSetting setting(hive_, SectionKeyPath(section), name);
  // Only a strictly newer stored date wins: with 10:00 stored, a write dated 10:00 goes through,
  // and one dated 09:59 is skipped and returns false.
  skipped = setting.EffectiveDate() > effectiveDate;
  if (skipped) {
    return false;
  }
  return setting.WriteValue(stored) && setting.WriteEffectiveDate(effectiveDate);
}

bool WindowsSettingStore::WriteValue(UText<UTF8> section, UText<UTF8> name, UText<UTF8> text) {
  return WindowsSetting(hive_, SectionKeyPath(section), name).WriteValue(text);
}

bool WindowsSettingStore::WriteEffectiveDate(UText<UTF8> section, UText<UTF8> name,
                                             Time effectiveDate) {
  return WindowsSetting(hive_, SectionKeyPath(section), name).WriteEffectiveDate(effectiveDate);
}

bool WindowsSettingStore::DeleteSetting(UText<UTF8> section, UText<UTF8> name, Time effectiveDate,
                                        bool& skipped) {
  WindowsSetting setting(hive_, SectionKeyPath(section), name);
  // A skipped deletion returns true, unlike a skipped write, so only `skipped` tells that the
  // setting was left alone.
  skipped = setting.EffectiveDate() > effectiveDate;
  if (skipped) {
    return true;
  }
  // The date stays behind without a value, so a later SetSetting with an older date is skipped;
  // RemoveSetting leaves no date to do that.
  return setting.DeleteValue() && setting.WriteEffectiveDate(effectiveDate);
}

bool WindowsSettingStore::RemoveSetting(UText<UTF8> section, UText<UTF8> name) {
  return WindowsSetting(hive_, SectionKeyPath(section), name).DeleteKey();
}

}  // namespace WindowsPlatform
