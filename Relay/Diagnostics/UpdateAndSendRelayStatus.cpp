/*
 * Posts the site versions of this relay and of the computers in the shared status map to the
 * parent relay, as deflated JSON, from a periodic task. The map is locked twice, once to add the
 * relay's own sites and take a copy, once to remove what was delivered; the exchange runs between
 * the two without the lock. Entries leave the map only after a successful post or when their ID
 * cannot be written, so a failed send is made up for by the next run. The lines object lasts from
 * run to run and keeps repeated messages down.
 */
#include "Relay/Diagnostics/UpdateAndSendRelayStatus.h"

#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/Diagnostics/ListGatheredSites.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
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
// A parent's refusal of a sender it knows no child relay at.
constexpr std::int32_t kRefusedStatus = 403;

// The parent's answer to a status: a 200, or its refusal of a sender it knows no child relay at (a
// 403 that says whether the parent authenticates), which the task says itself. Any other status
// raises UnexpectedHTTPResponse before the body, so that the parent requester says it as a failed
// exchange.
class RelayStatusAnswer : public HTTPResponseReceiver {
 public:
  void Status(std::int32_t code, UText<UTF8> reason) override {
    if (code != 200 && code != kRefusedStatus) {
      throw UnexpectedHTTPResponse(code, reason);
    }
    status_ = code;
    reason_ = CopiedUString<UTF8>(reason);
  }
  // Header names are compared without regard to case, and one match is enough; the values are
  // discarded.
  DataReceiver& Header(UText<UTF8> name) override {
    saysAuthenticating_ =
        saysAuthenticating_ || EqualIgnoringAsciiCase(name, kAuthenticatingHeader);
    return IgnoreDataReceiver::Instance();
  }
  void EndHeader() override {}
  // After the whole head.
  DataReceiver& Body() override {
    // Header order does not matter, since the decision waits until the head is complete. A 403
    // without the header is not taken as the parent's own refusal and raises like any other
    // unexpected status.
    if (status_ == kRefusedStatus && !saysAuthenticating_) {
      throw UnexpectedHTTPResponse(status_, reason_.Text());
    }
    return IgnoreDataReceiver::Instance();
  }
  void End() override {}

  // The status alone is enough here, because Body has already raised for a 403 without the header.
  bool IsRefusedAsNoChildRelay() const noexcept { return status_ == kRefusedStatus; }
  UText<UTF8> Reason() const noexcept { return reason_.Text(); }

 private:
  std::int32_t status_ = 0;
  CopiedUString<UTF8> reason_;
  bool saysAuthenticating_ = false;
};

// The same limit that WriteRelayStatusDocument enforces by raising. Entries above it are taken out
// beforehand, as a single one would otherwise make every send fail.
constexpr std::uint64_t kLargestWritableID =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool IsLoopbackHost(UText<UTF8> host) {
  if (EqualIgnoringAsciiCase(host, "localhost")) {
    return true;
  }
  // An IPv6 host stands in brackets in a URL: "[::1]" becomes "::1" before it is parsed. The
  // length test keeps both character reads inside the text.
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
  // Only the parent's scheme, authority and the like are kept; its path is replaced, and its query
  // and fragment are dropped.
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

RelayStatusLines::RelayStatusLines() : noParent(kDebugChannel, kNoParentLine) {}

void UpdateAndSendRelayStatus(MutexGuarded<RelayStatusMap>& statuses, HTTPRequester& requester,
                              ClientRegistrationList& registrations, URLToGatherIDMap& siteMap,
                              GatherState& gatherState, RelayStatusLines& lines,
                              const Event& stop) {
  if (!HasRelayStatusParent()) {
    lines.noParent.SayFor(RelayStatusParentSetting().Text());
    return;
  }
  // A parent is configured now, so the line about a missing one starts afresh should the setting
  // be removed later.
  lines.noParent.Forget();
  // Gathered before the lock is taken, so that other users of the map do not wait for it.
  SiteVersionMap ownSites = ListGatheredSites(siteMap, gatherState);
  RelayStatusMap sent;
  std::vector<std::uint64_t> unwritable;
  {
    // The relay's own entry is replaced in each run, so there is something to send even when no
    // other computer has reported. The scope ends the lock before anything is logged or sent.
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
    // A copy, since the map may change during the exchange; it also serves as the record of what
    // was sent.
    sent = *locked;
  }
  for (const std::uint64_t computerID : unwritable) {
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel) << "Relay status entry dropped: ComputerID " << computerID
                                   << " cannot be written";
    }
  }
  const CopiedUString<UTF8> document = WriteRelayStatusDocument(sent);
  // The body has to be compressed to match the "Content-Encoding" header set below.
  const std::string body = FilterBuffer(document.Text().begin(), document.Text().end());
  HTTPHeaderMap headers;
  headers.Add("Content-Encoding", "deflate");
  headers.Add("Content-Type", "application/json");
  EventInterruptor interruptor(stop);
  const CopiedUString<UTF8> url = RelayStatusURL();
  RelayStatusAnswer answer;
  requester.SendPostRequest(url.Text(), UText<UTF8>(body.data(), body.data() + body.size()), answer,
                            headers, &interruptor, ExchangeOptions());
  if (answer.IsRefusedAsNoChildRelay()) {
    // First decides only whether the long explanation is written; the exception below is raised
    // for each refusal, which leaves the entries in the map for the next run.
    if (lines.refused.First(url.Text().StdString()) && IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel)
          << "Relay status refused by the parent relay at " << MaskedResourceURL(url.Text())
          << " (403 " << answer.Reason()
          << "): it has no registration of a child relay at this relay's address; this relay's "
             "own client has not registered through it yet (a parent records a registration once "
             "its own parent took it), and the parent's log names the address it refused";
    }
    throw UnexpectedHTTPResponse(kRefusedStatus, answer.Reason());
  }
  // Reached only after a 200, so a refusal that comes later is explained again.
  lines.refused.ForgetAll();
  const auto locked = statuses.Lock();
  for (const auto& [computerID, sites] : sent) {
    const auto stored = locked->find(computerID);
    // An entry is removed only if it still equals what was sent. If a computer's site went from
    // version 5 to 6 during the post, the entry differs from the copy, stays, and goes out with
    // the next run.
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
  // The unit is 60 seconds, so the setting counts minutes, and the default of 300 seconds is 5 of
  // them. The lines are held by a shared pointer so that what was already said is remembered
  // between runs. The other arguments are captured by reference and must outlive the task.
  scheduler.AddPeriodicTask("VYDRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus")
      .SetUnit(60 * kMicrosecondsPerSecond)
      .SetDefaultInterval(300 * kMicrosecondsPerSecond)
      .SetName("UpdateAndSendRelayStatus")
      .Commit([&statuses, &requester, &registrations, &siteMap, &gatherState,
               lines = std::make_shared<RelayStatusLines>()](const Event& stop) {
        try {
          UpdateAndSendRelayStatus(statuses, requester, registrations, siteMap, gatherState, *lines,
                                   stop);
        } catch (const std::exception& failure) {
          // The task's boundary is the scheduler's; what the requester said goes on "debug".
          if (!ParentFailureLog::IsSaid(failure)) {
            // Failures that nobody has logged yet go on to the scheduler; the others would
            // otherwise be reported twice.
            throw;
          }
          if (IsLogEnabled(kDebugChannel)) {
            LogMessage(kDebugChannel)
                << "Relay status not sent: " << DescribeCurrentException().Text();
          }
        }
      });
}
