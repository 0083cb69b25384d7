/*
 * Turns a store kind and the application, module and variable names into a hive, a key path and a
 * value name, then reads or writes the one value there. No registry call is made until
 * BuildConfigurationLocation has accepted the kind. Both number reads share one template, which
 * brings either encoding to a 64-bit unsigned value, checks the range once and only then touches
 * the caller's number. Nothing is kept between calls, so each call goes to the registry again.
 */
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"

#include <type_traits>
#include <utility>

#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/SettingNames.h"
#include "Shared/Portable/Vantreel/Settings/StoredSettingValue.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// Any kind but 0 maps to HKEY_LOCAL_MACHINE, unknown ones too, so callers ask for the hive only
// after BuildConfigurationLocation has accepted the kind.
RegistryRoot HiveOf(SettingStoreKind kind) {
  return kind == kUserSettings ? RegistryRoot::kCurrentUser : RegistryRoot::kLocalMachine;
}

bool IsClientSettingKind(SettingStoreKind kind) {
  return kind == kClientSettings || kind == kUnderscoredClientSettings;
}

bool IsRegistryValueKind(SettingStoreKind kind) {
  return kind == kUserSettings || kind == kMachineSettings;
}

// The setting's name as an admin writes it: the last key of a client setting's path, else the key
// path and the value name.
CopiedUString<UTF8> SettingDisplayName(SettingStoreKind kind, UText<UTF8> keyPath,
                                       UText<UTF8> valueName) {
  if (IsClientSettingKind(kind)) {
    // Scans back to just after the last backslash; a path without one is shown whole.
    const char* name = keyPath.end();
    while (name != keyPath.begin() && name[-1] != '\\') {
      --name;
    }
    return CopiedUString<UTF8>(UText<UTF8>(name, keyPath.end()));
  }
  return JoinText({keyPath, valueName}, "\\");
}

// Kinds 2 and 3: a text through `parse`, or a number in the hive's own form (dword:, hex(b):);
// kinds 0 and 1: the typed value through `read`. The number changes only when one of them gives a
// value in the range, to the bits of that value; any other stored value (an empty text, a text
// that is no numeral, another form such as hex:) is reported, named as the file holds it.
template <class Number, class Stored>
void ReadNumberSetting(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                       UText<UTF8> variable, Number& number, NumberSettingRange range,
                       NumeralStatus (*parse)(UText<UTF8>, Stored&),
                       bool (*read)(RegistryRoot, UText<UTF8>, UText<UTF8>, Stored&)) {
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  if (!BuildConfigurationLocation(kind, application, module, variable, keyPath, valueName)) {
    return;
  }
  // Wide and unsigned, so that both number widths and both encodings meet the same range check
  // before anything is narrowed.
  std::uint64_t value = 0;
  bool usable = false;
  CopiedUString<UTF8> shown;
  if (IsClientSettingKind(kind)) {
    StoredSettingValue stored = ReadStoredSettingValue(HiveOf(kind), keyPath, valueName);
    if (stored.form == StoredSettingValue::Form::kAbsent) {
      return;
    }
    if (stored.form == StoredSettingValue::Form::kText) {
      Stored parsed = 0;
      usable = parse(stored.text, parsed) == NumeralStatus::kValid;
      value = parsed;
    } else if (stored.form == StoredSettingValue::Form::kNumber) {
      // A REG_QWORD can hold more than 32 bits. For a 32-bit setting the range check must refuse
      // such a number, or the final cast would cut 4294967296 to 0; range.maximum may therefore
      // not exceed 4294967295 there.
      usable = true;
      value = stored.number;
    }
    shown = std::move(stored.text);
  } else {
    Stored typed = 0;
    if (!read(HiveOf(kind), keyPath, valueName, typed)) {
      return;
    }
    usable = true;
    value = typed;
    shown = FormatDecimal(typed).Text();
  }
  if (!usable || value < range.minimum || value > range.maximum) {
    // The default is passed unsigned, on the same scale as the stored value and the range: -1 in a
    // 32-bit setting goes in as 4294967295.
    ReportBadNumberSetting(SettingDisplayName(kind, keyPath, valueName), shown, range,
                           static_cast<std::make_unsigned_t<Number>>(number), true);
    return;
  }
  number = static_cast<Number>(value);
}

}  // namespace

bool BuildConfigurationLocation(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                                UText<UTF8> variable, CopiedUString<UTF8>& keyPath,
                                CopiedUString<UTF8>& valueName) {
  if (IsRegistryValueKind(kind)) {
    // Without a module the backslash is left out too, so the path ends at the application's key.
    keyPath = module.IsEmpty() ? JoinText({kSettingsKeyPrefix, application}, "")
                               : JoinText({kSettingsKeyPrefix, application, "\\", module}, "");
    valueName = variable;
    return true;
  }
  if (IsClientSettingKind(kind)) {
    // Each client setting has a key of its own, with the names joined in its last part: VYDRelay,
    // HTTPRequester and ParentComputerID end in "VYDRelay_HTTPRequester_ParentComputerID". That is
    // why the value name can be the same for all of them.
    keyPath = JoinText({kClientSettingsKeyPrefix, kind == kUnderscoredClientSettings ? "_" : "",
                        application, "_", module, "_", variable},
                       "");
    valueName = kSettingValueName;
    return true;
  }
  return false;
}

void ReadConfigurationString(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                             UText<UTF8> variable, AutoUString<UTF8>& text) {
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  if (BuildConfigurationLocation(kind, application, module, variable, keyPath, valueName)) {
    RegistryReadString(HiveOf(kind), keyPath, valueName, text);
  }
}

void ReadConfigurationNumber(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                             UText<UTF8> variable, std::int32_t& number, NumberSettingRange range) {
  // The parser and the registry reader must take the same unsigned type, since the template
  // deduces Stored from both.
  ReadNumberSetting(kind, application, module, variable, number, range, &TryParseUInt32,
                    &RegistryReadDWORD);
}

void ReadConfigurationNumber64(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                               UText<UTF8> variable, std::int64_t& number,
                               NumberSettingRange range) {
  ReadNumberSetting(kind, application, module, variable, number, range, &ParseDecimal<UInt64>,
                    &RegistryReadBinary64);
}

bool WriteConfigurationString(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                              UText<UTF8> variable, UText<UTF8> text) {
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  return BuildConfigurationLocation(kind, application, module, variable, keyPath, valueName) &&
         RegistryWriteString(HiveOf(kind), keyPath, valueName, text);
}

bool WriteConfigurationNumber(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                              UText<UTF8> variable, std::int32_t number) {
  // The cast to unsigned comes before formatting because the read takes digits only: "-1" would be
  // refused as a bad value, while "4294967295" reads back as -1.
  if (kind == kClientSettings) {
    return WriteConfigurationString(kind, application, module, variable,
                                    FormatDecimal(static_cast<UInt32>(number)));
  }
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  // The kind test shuts out kind 3, which BuildConfigurationLocation alone would accept.
  return IsRegistryValueKind(kind) &&
         BuildConfigurationLocation(kind, application, module, variable, keyPath, valueName) &&
         RegistryWriteDWORD(HiveOf(kind), keyPath, valueName, static_cast<std::uint32_t>(number));
}
