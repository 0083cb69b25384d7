/*
 * Moves a setting's value and date between the registry and the copies held in the object through
 * KeepValue and KeepEffectiveDate. Reads turn an unusable value or date into none, while writes
 * and deletions change the registry first and update the copy only once that succeeded, so a
 * failure reported by false leaves the copy as it was.
 */
#include "Shared/Portable/Vantreel/Settings/WindowsSetting.h"

#include <cerrno>

#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/SettingNames.h"
#include "Shared/Portable/Vantreel/Settings/StoredSettingValue.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Time/Errors.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Time/ParseTime.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

bool WindowsSetting::DeleteEffectiveDate() {
  const std::uint32_t error = RegistryDeleteValue(Hive(), KeyPath(), kEffectiveDateValueName);
  // A date that was not there (ENOENT) counts as deleted, so a repeated call still succeeds.
  if (error != 0 && error != ENOENT) {
    return false;
  }
  KeepEffectiveDate(false, 0);
  return true;
}

bool WindowsSetting::DeleteKey() {
  const std::uint32_t error = RegistryDeleteKey(Hive(), KeyPath());
  if (error != 0 && error != ENOENT) {
    return false;
  }
  KeepValue(false, {});
  KeepEffectiveDate(false, 0);
  return true;
}

void WindowsSetting::ReadValue() {
  const StoredSettingValue stored = ReadStoredSettingValue(Hive(), KeyPath(), kSettingValueName);
  switch (stored.form) {
    case StoredSettingValue::Form::kText:
      KeepValue(true, stored.text);
      return;
    // The number becomes decimal text like that of a REG_SZ, so dword:0000002a is kept as "42".
    case StoredSettingValue::Form::kNumber:
      KeepValue(true, FormatDecimal(static_cast<UInt64>(stored.number)).Text());
      return;
    case StoredSettingValue::Form::kAbsent:
    case StoredSettingValue::Form::kOther:
      KeepValue(false, {});
      return;
  }
}

void WindowsSetting::ReadEffectiveDate() {
  CopiedUString<UTF8> text;
  if (!RegistryReadString(Hive(), KeyPath(), kEffectiveDateValueName, text) || text.IsEmpty()) {
    KeepEffectiveDate(false, 0);
    return;
  }
  // A date text that cannot be parsed counts as no date instead of letting the exception out; the
  // text itself stays in the registry.
  try {
    KeepEffectiveDate(true, static_cast<Time>(ParseTime(text)));
  } catch (const ParsingFailure&) {
    KeepEffectiveDate(false, 0);
  } catch (const StackFull&) {
    KeepEffectiveDate(false, 0);
  } catch (const InvalidTime&) {
    KeepEffectiveDate(false, 0);
  }
}

bool WindowsSetting::DeleteValue() {
  // The key is needed even if the setting never existed, since a deletion is recorded as a key
  // with a date and no value.
  if (!RegistryEnsureKey(Hive(), KeyPath())) {
    return false;
  }
  const std::uint32_t error = RegistryDeleteValue(Hive(), KeyPath(), kSettingValueName);
  if (error != 0 && error != ENOENT) {
    return false;
  }
  KeepValue(false, {});
  return true;
}

bool WindowsSetting::WriteValue(UText<UTF8> text) {
  if (!RegistryWriteString(Hive(), KeyPath(), kSettingValueName, text)) {
    return false;
  }
  KeepValue(true, text);
  return true;
}

bool WindowsSetting::WriteEffectiveDate(Time effectiveDate) {
  const ConstData<31> text = FormatInternetDate(effectiveDate, GetUTCOffsetMicroseconds());
  if (!RegistryWriteString(Hive(), KeyPath(), kEffectiveDateValueName, text)) {
    return false;
  }
  // The copy keeps the Time passed in; it is not parsed back from the text.
  KeepEffectiveDate(true, effectiveDate);
  return true;
}
