#pragma once
#include "Shared/Portable/Vantreel/Logging/LogFilterSettings.h"
#include "Shared/Portable/Vantreel/Platform/RegistryChangeWatcher.h"

// The log filter's settings as the relay keeps them: "Verbose" and "EnabledLogs" of application
// "VYDRelay", module "Log" in the client settings store, watched through the client settings key
// HKLM "SOFTWARE\Tarvok\DididaririRaderi\Settings\Client" and its subtree, so that an admin's edit
// or another writer's change is read again at the log manager's next refresh.
// Threads: used by the log file writer under the log manager's lock only.
class ClientSettingsLogFilter : public LogFilterSettings {
 public:
  // Opens the client settings key, creating it when missing; raises Windows::Error when it can be
  // neither opened nor created.
  ClientSettingsLogFilter();

  bool HasChanged() override { return watcher_.HasChanged(); }
  void Arm() override { watcher_.Arm(); }
  std::uint32_t ReadVerbose() override;
  CopiedUString<UTF8> ReadEnabledLogs(UText<UTF8> defaultValue) override;

 private:
  RegistryChangeWatcher watcher_;
};
