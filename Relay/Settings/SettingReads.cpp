/*
 * Reads single settings for callers and turns storage settings into folder locations. The number,
 * flag and text readers pass a descriptor's names, bounds and default to the client settings
 * functions or to a configuration object built for that call. The folder functions build on each
 * other: ChildFolder joins one name, CreatedFolder makes the result exist, and the mirror folders
 * and MachinePathOr start from the server storage path.
 */
#include "Relay/Settings/SettingReads.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

std::uint32_t ReadSettingNumber(const GatherNumberSetting& setting) {
  // Starts at the default, so the value is defined even if the reader leaves it untouched.
  std::uint32_t number = setting.defaultValue;
  ReadClientSettingNumber(setting.name, number, setting.minimum, setting.maximum,
                          setting.defaultValue);
  return number;
}

bool ReadSettingFlag(const GatherFlagSetting& setting) {
  bool flag = setting.defaultValue;
  ReadClientSettingBool(setting.name, flag, setting.defaultValue);
  return flag;
}

// Only the reader's result counts; the text it fetches is dropped.
bool IsClientSettingPresent(UText<UTF8> name) {
  AutoUString<UTF8> text;
  return ReadClientSettingString(name, text);
}

std::uint32_t ReadRelaySettingNumber(const GatherRelayNumberSetting& setting) {
  const ConfigurationNumber number(kClientSettings, setting.application, setting.module,
                                   setting.variable,
                                   static_cast<std::int32_t>(setting.defaultValue));
  // std::max needs both arguments of one type, hence the cast. With kExtractLimitMB (minimum 1), a
  // stored 0 comes back as 1.
  return std::max(static_cast<std::uint32_t>(number.Value()), setting.minimum);
}

CopiedUString<UTF8> ReadRelaySettingText(SettingStoreKind kind,
                                         const GatherRelayTextSetting& setting) {
  const ConfigurationString text(kind, setting.application, setting.module, setting.variable, "");
  return CopiedUString<UTF8>(text.Value());
}

FileLocation ChildFolder(const FileLocation& base, UText<UTF8> name) {
  return base.Child(MakeFileName(name));
}

// Hands the location back so that creation can wrap a path expression, as MirrorConfigFolder does.
FileLocation CreatedFolder(FileLocation folder) {
  CreateDirectoryChain(folder);
  return folder;
}

FileLocation MirrorServerFolder() { return ChildFolder(GetServerStoragePath(), "Mirror Server"); }

FileLocation MirrorConfigFolder() {
  return CreatedFolder(ChildFolder(MirrorServerFolder(), "config"));
}

FileLocation MachinePathOr(const GatherRelayTextSetting& setting, UText<UTF8> first,
                           UText<UTF8> second) {
  // A configured path returns before the storage path is looked up, so a missing storage setting
  // matters only for the fallback.
  const CopiedUString<UTF8> text = ReadRelaySettingText(kMachineSettings, setting);
  if (!text.IsEmpty()) {
    return PathSettingLocation(text.Text());
  }
  FileLocation folder = ChildFolder(GetServerStoragePath(), first);
  return second.IsEmpty() ? folder : ChildFolder(folder, second);
}
