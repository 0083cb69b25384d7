/*
 * Holds the process's two setting stores as function-local statics and reads typed values through
 * them. The number reader parses the text that the string reader fetches, and the bool reader
 * narrows a number to 0 or 1. A number that cannot be used as stored is reported and, when
 * corrected, written back to the client store, so a read can also write.
 */
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"

#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Settings/BadNumberSetting.h"
#include "Shared/Portable/Vantreel/Settings/SettingNames.h"
#include "Shared/Portable/Vantreel/Settings/StoredSettingValue.h"
#include "Shared/Portable/Vantreel/Settings/VYDSubsectionSettings.h"
#include "Shared/Portable/Vantreel/Settings/WindowsSettingStore.h"
#include "Shared/Portable/Vantreel/Settings/WindowsVYDSubsectionStore.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

SubsectionStore& ClientSettings() {
  static WindowsPlatform::WindowsSettingStore store(RegistryRoot::kLocalMachine,
                                                    kClientSettingsRootKey);
  // Takes a pointer to the store, which is therefore declared first: it is built earlier and
  // destroyed later.
  static VYDSubsectionSettings<SettingStore<WindowsPlatform::WindowsSettingIterator>> settings(
      &store, kClientSectionName);
  return settings;
}

SubsectionStore& GatherServiceSubsectionStore() {
  static WindowsPlatform::WindowsVYDSubsectionStore store(RegistryRoot::kLocalMachine,
                                                          kGatherServiceSubsectionKey);
  return store;
}

bool ReadClientSettingString(UText<UTF8> name, AutoUString<UTF8>& text) {
  bool found = false;
  CopiedUString<UTF8> value = ClientSettings().GetString(name, found, nullptr);
  // The caller's text stays as it was when the setting is absent.
  if (found) {
    text = std::move(value);
  }
  return found;
}

bool ReadClientSettingNumber(UText<UTF8> name, std::uint32_t& number, std::uint32_t minimum,
                             std::uint32_t maximum, std::uint32_t defaultValue) {
  CopiedUString<UTF8> text;
  const NumberSettingRange range{minimum, maximum};
  if (!ReadClientSettingString(name, text)) {
    number = defaultValue;
    // A value of an unsuitable type also counts as not found above, so the raw value is looked up
    // to tell it from an absent one.
    const StoredSettingValue stored = ReadStoredSettingValue(
        RegistryRoot::kLocalMachine,
        JoinText({kClientSettingsRootKey, kClientSectionName, name}, "\\"), kSettingValueName);
    if (stored.form == StoredSettingValue::Form::kOther) {
      ReportBadNumberSetting(name, stored.text, range, defaultValue, true);
    }
    return false;
  }
  std::uint64_t value = 0;
  bool digits = false;
  bool corrected = false;
  bool badByte = false;
  for (const char c : text.Text()) {
    if (c == '\0') {
      break;
    }
    // Blanks are skipped only before the first digit: " 42" gives 42, but "4 2" ends in the
    // bad-byte branch with the default.
    if ((c == ' ' || c == '\t') && !digits) {
      continue;
    }
    if (c < '0' || c > '9') {
      value = defaultValue;
      corrected = true;
      badByte = true;
      break;
    }
    digits = true;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is. With
    // a maximum of 65535, "70000" becomes 65535 at its fifth digit, and whatever follows is not
    // looked at.
    if (value > maximum) {
      value = maximum;
      corrected = true;
      break;
    }
  }
  if (!digits && !corrected) {
    number = defaultValue;
    ReportBadNumberSetting(name, text, range, defaultValue, true);
    return true;
  }
  // This applies to the default as well: after a bad byte, a default of 0 with a minimum of 1 ends
  // as 1.
  if (value < minimum) {
    value = minimum;
    corrected = true;
  }
  number = static_cast<std::uint32_t>(value);
  if (corrected) {
    // The line speaks of the default only when a bad byte led to it and the minimum did not change
    // it.
    ReportBadNumberSetting(name, text, range, number, badByte && number == defaultValue);
    return ClientSettings().SetStringRaw(name, FormatDecimal(static_cast<UInt32>(number)));
  }
  return true;
}

bool ReadClientSettingBool(UText<UTF8> name, bool& flag, bool defaultValue) {
  std::uint32_t value = 0;
  // The result is ignored because false means an absent setting or a failed write-back, and the
  // value is filled in either way.
  ReadClientSettingNumber(name, value, 0, 1, defaultValue ? 1 : 0);
  if (value <= 1) {
    flag = value == 1;
    return true;
  }
  flag = defaultValue;
  return false;
}

CopiedUString<UTF8> ReadSettingWithDefault(SubsectionStore& store, UText<UTF8> name,
                                           UText<UTF8> defaultValue) {
  bool found = false;
  CopiedUString<UTF8> value = store.GetString(name, found, nullptr);
  return found ? value : CopiedUString<UTF8>(defaultValue);
}

std::uint32_t ReadSettingWithDefault(SubsectionStore& store, UText<UTF8> name,
                                     std::uint32_t defaultValue) {
  bool found = false;
  const std::uint32_t value = store.GetNumber(name, found);
  // The flag decides, not the number, so a stored 0 is returned as 0.
  return found ? value : defaultValue;
}
