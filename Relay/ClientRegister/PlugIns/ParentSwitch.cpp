/*
 * Moves the relay to another parent by rewriting a table of settings in the registry and then
 * telling the upload manager. SwitchParentRelay works in two passes over kParentSettings: the
 * first computes the new values and reads the old ones, the second writes. If a write fails, the
 * old values are the source for RestoreValue and the upload manager is not reached. BuildParentURL
 * both checks the parent text and derives the URLs from it.
 */
#include "Relay/ClientRegister/PlugIns/ParentSwitch.h"

#include <optional>
#include <span>
#include <vector>

#include "Relay/ClientRegister/PlugIns/Errors.h"
#include "Relay/ClientRegister/PlugIns/ParentSettingWriter.h"
#include "Relay/Interfaces/UploadParentSwitch.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/BackgroundWorkerPause.h"

namespace {

constexpr std::uint32_t kUploadManagerPauseSeconds = 30;

// The settings the switch writes; an empty path writes the parent text unchanged.
const std::span<const ParentURLSetting> kParentSettings(kParentURLSettings,
                                                        kSwitchedParentSettingCount);

bool WriteSetting(const ParentURLSetting& setting, UText<UTF8> value, ParentSettingWriter* writer) {
  return writer != nullptr
             ? writer->Write(kClientSettings, setting.application, setting.module,
                             setting.variable, value)
             : WriteConfigurationString(kClientSettings, setting.application, setting.module,
                                        setting.variable, value);
}

// The stored text of the setting, none when it is absent.
std::optional<CopiedUString<UTF8>> ReadStoredValue(const ParentURLSetting& setting) {
  // An absent value comes back as none and not as an empty text, because RestoreValue chooses by
  // that difference between writing and deleting.
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  CopiedUString<UTF8> text;
  if (BuildConfigurationLocation(kClientSettings, setting.application, setting.module,
                                 setting.variable, keyPath, valueName) &&
      RegistryReadString(RegistryRoot::kLocalMachine, keyPath, valueName, text)) {
    return text;
  }
  return std::nullopt;
}

// Puts the old value back, or removes the value that was absent; failures are left as they are:
// the write failure being raised says enough.
void RestoreValue(const ParentURLSetting& setting, const std::optional<CopiedUString<UTF8>>& old) {
  // This tests for presence, not content: a value that was stored as an empty text is written back
  // and not deleted.
  if (old) {
    WriteConfigurationString(kClientSettings, setting.application, setting.module,
                             setting.variable, old->Text());
    return;
  }
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  if (BuildConfigurationLocation(kClientSettings, setting.application, setting.module,
                                 setting.variable, keyPath, valueName)) {
    RegistryDeleteValue(RegistryRoot::kLocalMachine, keyPath, valueName);
  }
}

}  // namespace

CopiedUString<UTF8> ReadRelayControlServer1() {
  CopiedUString<UTF8> server;
  ReadConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1", server);
  return server;
}

CopiedUString<UTF8> BuildParentURL(UText<UTF8> parent, UText<UTF8> path) {
  const URLInfo url(parent);
  // The host is tested on its own because an authority can be there without one, as when it
  // consists of a port alone.
  if (!url.HasScheme() || !url.HasAuthority() || url.Host().IsEmpty()) {
    throw UnusableParentURL();
  }
  URLBuilder builder(url);
  builder.SetPath(path);
  return builder.ToText();
}

void SwitchParentRelay(UText<UTF8> parent, UploadParentSwitch* uploads,
                       ParentSettingWriter* writer) {
  // Both vectors run parallel to kParentSettings: the same index means the same setting in the
  // write loop and in the rollback. BuildParentURL can raise only in this first loop, while no
  // setting has been touched yet.
  std::vector<CopiedUString<UTF8>> values(kParentSettings.size());
  std::vector<std::optional<CopiedUString<UTF8>>> oldValues(kParentSettings.size());
  bool changes = false;
  for (std::size_t i = 0; i < kParentSettings.size(); ++i) {
    const ParentURLSetting& setting = kParentSettings[i];
    values[i] = setting.path.IsEmpty() ? CopiedUString<UTF8>(parent)
                                      : BuildParentURL(parent, setting.path);
    oldValues[i] = ReadStoredValue(setting);
    // The flag only decides about the log line. An absent old value counts as a change, and the
    // settings are written even when all of them are equal already.
    changes = changes || !oldValues[i] || oldValues[i]->Text() != values[i].Text();
  }
  for (std::size_t i = 0; i < kParentSettings.size(); ++i) {
    if (!WriteSetting(kParentSettings[i], values[i], writer)) {
      // The failed setting is restored too, in case its write got partway. If the write at i = 2
      // fails, settings 0, 1 and 2 are put back, and 3 was never written.
      for (std::size_t done = 0; done <= i; ++done) {
        RestoreValue(kParentSettings[done], oldValues[done]);
      }
      const ParentURLSetting& failed = kParentSettings[i];
      throw ParentSettingWriteFailed(failed.Name().Text());
    }
  }
  // By now every write has succeeded, so a switch that was rolled back leaves no such line.
  if (changes && IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << "Parent relay changed to " << URLWithoutUserInfo(parent).Text()
                                 << " by the local client";
  }
  if (uploads != nullptr) {
    // The pause has to be a named local: it lasts to the end of this block and so covers
    // SetParentRelayHost, whereas a temporary would end before that call.
    const BackgroundWorkerPause pause(uploads->Worker(), kUploadManagerPauseSeconds);
    uploads->SetParentRelayHost(parent);
  }
}
