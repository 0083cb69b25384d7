#include "Relay/Diagnostics/UpdateAndSendRelayStatus.h"

#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/Diagnostics/ListGatheredSites.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/ParentFailureLog.h"
#include "Shared/Portable/Vantreel/HTTP/ParentSettingLine.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

constexpr UText<UTF8> kNoParentLine = "Relay status not sent: no parent relay configured";

constexpr std::uint64_t kLargestWritableID =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool IsLoopbackHost(UText<UTF8> host) {
  if (EqualIgnoringAsciiCase(host, "localhost")) {
    return true;
  }
  if (host.Length() >= 2 && host.begin()[0] == '[' && host.end()[-1] == ']') {
    host = UText<UTF8>(host.begin() + 1, host.end() - 1);
  }
  IPAddress address = IPAddress::Parse(host);
  if (host.IsEmpty() || !address.IsValid()) {
    return false;
  }
  address.UnmapIPv4();
  return address.IsIPv6() ? address.IsLoopback()
                          : address.ApplyPrefix(8, false) == IPAddress::Parse("127.0.0.0");
}

// The URL's port, or its scheme's: 443 for "https", else 80.
std::int64_t PortOf(const URLInfo& url) {
  if (url.HasPort()) {
    return static_cast<std::uint32_t>(url.Port());
  }
  return url.HasScheme() && EqualIgnoringAsciiCase(url.Scheme(), "https") ? 443 : 80;
}

}  // namespace

CopiedUString<UTF8> RelayStatusURL() {
  const CopiedUString<UTF8> parent = ClientRegisterSettings().ParentRelayURL();
  URLBuilder url{URLInfo(parent.Text())};
  url.SetPath("/relay-status").ClearQuery().ClearFragment();
  return url.ToText();
}

namespace {

// The setting "ParentRelayURL" as stored, empty when absent.
AutoUString<UTF8> RelayStatusParentSetting() {
  AutoUString<UTF8> setting;
  ReadConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL",
                          setting);
  return setting;
}

}  // namespace

bool HasRelayStatusParent() {
  const AutoUString<UTF8> setting = RelayStatusParentSetting();
  if (setting.Text().IsEmpty()) {
    return false;
  }
  const URLInfo url(setting.Text());
  if (!url.HasAuthority() || !IsLoopbackHost(url.Host())) {
    return true;
  }
  const std::uint16_t ownPort = HTTPServerConfiguration::ReadPortNumber("VYDRelay");
  try {
    return PortOf(url) != ownPort;
  } catch (const std::exception&) {
    // A port that is no number names no relay of ours; the post will say what it makes of it.
    return true;
  }
}

void UpdateAndSendRelayStatus(MutexGuarded<RelayStatusMap>& statuses, HTTPRequester& requester,
                              ClientRegistrationList& registrations, URLToGatherIDMap& siteMap,
                              GatherState& gatherState, ParentSettingLine& noParent,
                              const Event& stop) {
  if (!HasRelayStatusParent()) {
    noParent.SayFor(RelayStatusParentSetting().Text());
    return;
  }
  noParent.Forget();
  SiteVersionMap ownSites = ListGatheredSites(siteMap, gatherState);
  RelayStatusMap sent;
  std::vector<std::uint64_t> unwritable;
  {
    const auto locked = statuses.Lock();
    (*locked)[registrations.OwnComputerID()] = std::move(ownSites);
    for (auto entry = locked->begin(); entry != locked->end();) {
      if (entry->first > kLargestWritableID) {
        unwritable.push_back(entry->first);
        entry = locked->erase(entry);
      } else {
        ++entry;
      }
    }
    sent = *locked;
  }
  for (const std::uint64_t computerID : unwritable) {
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel) << "Relay status entry dropped: ComputerID " << computerID
                                   << " cannot be written";
    }
  }
  const CopiedUString<UTF8> document = WriteRelayStatusDocument(sent);
  const std::string body = FilterBuffer(document.Text().begin(), document.Text().end());
  HTTPHeaderMap headers;
  headers.Add("Content-Encoding", "deflate");
  headers.Add("Content-Type", "application/json");
  EventInterruptor interruptor(stop);
  requester.SendPostForText(RelayStatusURL().Text(),
                            UText<UTF8>(body.data(), body.data() + body.size()), headers,
                            &interruptor, false, ExchangeOptions());
  const auto locked = statuses.Lock();
  for (const auto& [computerID, sites] : sent) {
    const auto stored = locked->find(computerID);
    if (stored != locked->end() && stored->second == sites) {
      locked->erase(stored);
    }
  }
}

void ScheduleUpdateAndSendRelayStatus(TaskScheduler& scheduler,
                                      MutexGuarded<RelayStatusMap>& statuses,
                                      HTTPRequester& requester,
                                      ClientRegistrationList& registrations,
                                      URLToGatherIDMap& siteMap, GatherState& gatherState) {
  scheduler.AddPeriodicTask("VYDRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus")
      .SetUnit(60 * kMicrosecondsPerSecond)
      .SetDefaultInterval(300 * kMicrosecondsPerSecond)
      .SetName("UpdateAndSendRelayStatus")
      .Commit([&statuses, &requester, &registrations, &siteMap, &gatherState,
               noParent = std::make_shared<ParentSettingLine>(kDebugChannel, kNoParentLine)](
                  const Event& stop) {
        try {
          UpdateAndSendRelayStatus(statuses, requester, registrations, siteMap, gatherState,
                                   *noParent, stop);
        } catch (const std::exception& failure) {
          // The task's boundary is the scheduler's; what the requester said goes on "debug".
          if (!ParentFailureLog::IsSaid(failure)) {
            throw;
          }
          if (IsLogEnabled(kDebugChannel)) {
            LogMessage(kDebugChannel)
                << "Relay status not sent: " << DescribeCurrentException().Text();
          }
        }
      });
}
