#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"

#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/SettingNames.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

RegistryRoot HiveOf(SettingStoreKind kind) {
  return kind == kUserSettings ? RegistryRoot::kCurrentUser : RegistryRoot::kLocalMachine;
}

bool IsClientSettingKind(SettingStoreKind kind) {
  return kind == kClientSettings || kind == kUnderscoredClientSettings;
}

bool IsRegistryValueKind(SettingStoreKind kind) {
  return kind == kUserSettings || kind == kMachineSettings;
}

// The stored text of a kind 2 or 3 setting, empty when absent.
CopiedUString<UTF8> ClientSettingText(SettingStoreKind kind, UText<UTF8> application,
                                      UText<UTF8> module, UText<UTF8> variable) {
  CopiedUString<UTF8> text;
  ReadConfigurationString(kind, application, module, variable, text);
  return text;
}

// Kinds 2 and 3: the text through `parse`; kinds 0 and 1: the typed value through `read`. The
// number changes only when one of them succeeds, to the bits of what it gave.
template <class Number, class Stored>
void ReadNumberSetting(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                       UText<UTF8> variable, Number& number,
                       NumeralStatus (*parse)(UText<UTF8>, Stored&),
                       bool (*read)(RegistryRoot, UText<UTF8>, UText<UTF8>, Stored&)) {
  Stored value = 0;
  if (IsClientSettingKind(kind)) {
    const CopiedUString<UTF8> text = ClientSettingText(kind, application, module, variable);
    if (!text.IsEmpty() && parse(text, value) == NumeralStatus::kValid) {
      number = static_cast<Number>(value);
    }
    return;
  }
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  if (BuildConfigurationLocation(kind, application, module, variable, keyPath, valueName) &&
      read(HiveOf(kind), keyPath, valueName, value)) {
    number = static_cast<Number>(value);
  }
}

}  // namespace

bool BuildConfigurationLocation(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                                UText<UTF8> variable, CopiedUString<UTF8>& keyPath,
                                CopiedUString<UTF8>& valueName) {
  if (IsRegistryValueKind(kind)) {
    keyPath = module.IsEmpty() ? JoinText({kSettingsKeyPrefix, application}, "")
                               : JoinText({kSettingsKeyPrefix, application, "\\", module}, "");
    valueName = variable;
    return true;
  }
  if (IsClientSettingKind(kind)) {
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
                             UText<UTF8> variable, std::int32_t& number) {
  ReadNumberSetting(kind, application, module, variable, number, &TryParseUInt32,
                    &RegistryReadDWORD);
}

void ReadConfigurationNumber64(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                               UText<UTF8> variable, std::int64_t& number) {
  ReadNumberSetting(kind, application, module, variable, number, &ParseDecimal<UInt64>,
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
  if (kind == kClientSettings) {
    return WriteConfigurationString(kind, application, module, variable,
                                    FormatDecimal(static_cast<UInt32>(number)));
  }
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  return IsRegistryValueKind(kind) &&
         BuildConfigurationLocation(kind, application, module, variable, keyPath, valueName) &&
         RegistryWriteDWORD(HiveOf(kind), keyPath, valueName, static_cast<std::uint32_t>(number));
}
