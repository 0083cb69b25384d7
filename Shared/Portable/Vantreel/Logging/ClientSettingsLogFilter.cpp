/*
 * Reads both settings from the store anew at each call and keeps only the watcher, so a change
 * takes effect when the caller next reads.
 */
#include "Shared/Portable/Vantreel/Logging/ClientSettingsLogFilter.h"

#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"

namespace {

RegistryKey OpenClientSettingsKey() {
  return RegistryCreateKeyChecked(RegistryRoot::kLocalMachine,
                                  "SOFTWARE\\Tarvok\\DididaririRaderi\\Settings\\Client")
      .key;
}

}  // namespace

ClientSettingsLogFilter::ClientSettingsLogFilter()
    : watcher_(OpenClientSettingsKey(), true, RegistryChangeWatcher::kNameAndValueChanges) {}

std::uint32_t ClientSettingsLogFilter::ReadVerbose() {
  std::int32_t verbose = 0;
  ReadConfigurationNumber(kClientSettings, "VYDRelay", "Log", "Verbose", verbose);
  // A negative setting becomes a large unsigned number: -1 gives 4294967295.
  return static_cast<std::uint32_t>(verbose);
}

CopiedUString<UTF8> ClientSettingsLogFilter::ReadEnabledLogs(UText<UTF8> defaultValue) {
  // The setting object is a temporary, so its text is copied before the object goes away.
  return CopiedUString<UTF8>(
      ConfigurationString(kClientSettings, "VYDRelay", "Log", "EnabledLogs", defaultValue).Value());
}
