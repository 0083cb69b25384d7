/*
 * Collects news per route and has worker threads deliver it, so that whatever arrives while a
 * route is busy or failing travels in one later batch. The adding methods fold news into the
 * route's record and set the work event; Run then takes a batch, marks its route as being sent to,
 * prepares the requests and sends them. Each taken batch ends in EndSending or Requeue, which free
 * the route again. lock_ guards the records, the cursor, the marks and the back-offs, and is not
 * held while requests are made or sent.
 */
#include "Relay/Notification/RelayNotificationQueue.h"

#include <poll.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/Notification/Errors.h"
#include "Relay/Notification/RelayNotificationJSON.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/EmptyDataReader.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/PeerComputerIDCheck.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

constexpr UText<UTF8> kNotifyPath = "/notify";
constexpr UText<UTF8> kLegacyNotifyPath = "/cgi-bin/qzenterprise/ClientRegister.exe";
constexpr std::uint32_t kDefaultThreadCount = 10;
constexpr std::int64_t kFirstBackOff = 10 * kMicrosecondsPerSecond;
constexpr std::int64_t kLongestBackOff = 600 * kMicrosecondsPerSecond;
// The oldest relay version that takes the POST of a relay notification.
constexpr std::uint32_t kPostVersion[Version::kMaxParts] = {9, 0, 0, 0};

// One POST of a record, its URL and deflated body made before anything is sent.
struct NotificationPost {
  CopiedUString<UTF8> url;
  std::string body;
};

// Raises when the record has no JSON form, such as a mailbox with too large a ComputerID. Deliver
// relies on that showing here, before anything is sent.
NotificationPost PreparePost(const RelayNotification& notification, UText<UTF8> baseURL) {
  const CopiedUString<UTF8> json = RelayNotificationJSONText(notification);
  return {ResolveURLText(kNotifyPath, baseURL), FilterBuffer(json.begin(), json.end())};
}

void SendPost(const NotificationPost& post, HTTPRequester& requester, const Event& stop,
              const HTTPRequestOptions& options) {
  HTTPHeaderMap headers;
  headers.Add("Content-Encoding", "deflate");
  headers.Add("Content-Type", "application/json");
  ConstDataReader body{UText<UTF8>(post.body)};
  EventInterruptor interruptor(stop);
  // The options arrive const, so a copy takes the interruptor. The pointers for certificate
  // checking are copied with it, and what they point to must outlast the request.
  HTTPRequestOptions interruptible = options;
  interruptible.interruptor = &interruptor;
  requester.Request("POST", post.url, IgnoringHTTPResponseReceiver(), body, post.body.size(),
                    headers, &interruptor, true, true, interruptible);
}

// "{scheme}://{address}:{port}", an IPv6 address in brackets.
CopiedUString<UTF8> AddressURL(UText<UTF8> scheme, const IPAddress& address, std::uint32_t port) {
  URLBuilder url;
  url.SetScheme(scheme)
      .SetHost(IPAddress::Format(address).Text())
      .SetPort(static_cast<std::int32_t>(port));
  return url.ToText();
}

// Raises UnknownClientCommand for a command without a name in the older request.
// LegacyNotificationURLs skips such a notification, while SendLegacyRelayNotification lets the
// failure through to its caller.
CopiedUString<UTF8> LegacyNotificationURL(const ClientNotification& notification,
                                          const IPAddress& address, std::uint32_t port) {
  URLBuilder url;
  url.SetScheme("http")
      .SetHost(IPAddress::Format(address).Text())
      .SetPort(static_cast<std::int32_t>(port))
      .SetPath(kLegacyNotifyPath)
      .SetQuery(notification.LegacyQuery());
  return url.ToText();
}

void SendLegacyGet(UText<UTF8> url, HTTPRequester& requester, const Event& stop) {
  EventInterruptor interruptor(stop);
  HTTPRequestOptions options = ExchangeOptions();
  options.interruptor = &interruptor;
  requester.Request("GET", CopiedUString<UTF8>(url), IgnoringHTTPResponseReceiver(),
                    EmptyDataReader::Instance(), 0, HTTPHeaderMap(), &interruptor, true, true,
                    options);
}

// The URLs of the older requests that deliver the record, in set order; a notification whose
// command has no name cannot be told to an older child and is left out, as queries and mailboxes
// are.
std::vector<CopiedUString<UTF8>> LegacyNotificationURLs(const RelayNotification& notification,
                                                        const IPAddress& address,
                                                        std::uint32_t port) {
  std::vector<CopiedUString<UTF8>> urls;
  for (const ClientNotification& client : notification.ToClientNotifications()) {
    // The try stands inside the loop so that one command without a name does not cost the child
    // the rest of the record.
    try {
      urls.push_back(LegacyNotificationURL(client, address, port));
    } catch (const UnknownClientCommand&) {
      // Left out: the older request has no name for it.
    }
  }
  return urls;
}

bool AllowsUnverifiedChildCertificate() {
  return ConfigurationNumber(kClientSettings, "VYDRelay", "Notify",
                             "AllowUnverifiedChildCertificate", 0)
             .Value() != 0;
}

}  // namespace

bool IsRelayNotificationVersion(const Version& relayVersion) noexcept {
  // Only the parts that the version has are compared, and the first difference decides: 10.0
  // passes and 8.2 fails at the first part, while a bare 9 has no difference and passes.
  const std::uint32_t compared = std::min(relayVersion.Count(), Version::kMaxParts);
  for (std::uint32_t index = 0; index < compared; ++index) {
    if (relayVersion.Part(index) != kPostVersion[index]) {
      return relayVersion.Part(index) > kPostVersion[index];
    }
  }
  return true;
}

void PostRelayNotification(const RelayNotification& notification, UText<UTF8> baseURL,
                           HTTPRequester& requester, const Event& stop,
                           const HTTPRequestOptions& options) {
  SendPost(PreparePost(notification, baseURL), requester, stop, options);
}

void SendLegacyRelayNotification(const ClientNotification& notification, const IPAddress& address,
                                 std::uint32_t port, HTTPRequester& requester, const Event& stop) {
  SendLegacyGet(LegacyNotificationURL(notification, address, port), requester, stop);
}

// The cursor starts at the end, which TakeNextBatch takes as the beginning. batches_ has to be
// declared before cursor_, as it must exist when its end is asked for.
RelayNotificationQueue::RelayNotificationQueue(ClientRegistrationList& registrations,
                                               const ClientRegisterSettings& settings,
                                               HTTPRequester& requester, Clock& clock,
                                               UText<UTF8> proxyAgentURL)
    : registrations_(registrations),
      settings_(settings),
      requester_(requester),
      clock_(clock),
      proxyAgentURL_(proxyAgentURL),
      cursor_(batches_.end()) {}

// Applies one change to every route under a single hold of the lock. Looking a route up creates
// its record when none is waiting, so callers need not know whether one does.
template <class Change>
void RelayNotificationQueue::ChangeEach(const std::vector<NotificationRoute>& routes,
                                        Change change) {
  CriticalSectionLock hold(lock_);
  for (const NotificationRoute& route : routes) {
    change(batches_[route]);
  }
  // Set while the lock is held, as TakeNextBatch resets the event under the same lock; otherwise a
  // reset could wipe out the signal for news just added.
  work_.Set();
}

bool RelayNotificationQueue::AddForwarded(const NotificationRoute& route,
                                          const ClientNotification& notification) {
  CriticalSectionLock hold(lock_);
  // An equal notification that still waits makes this false, and no further wake is needed. One
  // that is being sent has already left batches_, so its equal is added and goes out again.
  const bool added = batches_[route].forwarded.insert(notification).second;
  if (added) {
    work_.Set();
  }
  return added;
}

void RelayNotificationQueue::AddForwardedForAll(const std::vector<NotificationRoute>& routes,
                                                const ClientNotification& notification) {
  CriticalSectionLock hold(lock_);
  bool added = false;
  for (const NotificationRoute& route : routes) {
    // The insert stands before the ||, so it runs for every route; the other way round, the first
    // success would skip the remaining routes.
    added = batches_[route].forwarded.insert(notification).second || added;
  }
  if (added) {
    work_.Set();
  }
}

void RelayNotificationQueue::SetActionSite(const std::vector<NotificationRoute>& routes,
                                           const ManyVersion& version) {
  ChangeEach(routes, [&](RelayNotification& record) { record.actionSite = version; });
}

void RelayNotificationQueue::SetLocalSite(const std::vector<NotificationRoute>& routes,
                                          UText<UTF8> siteURL, const ManyVersion& version) {
  // Copied once, before ChangeEach takes the lock, and used for all routes.
  const CopiedUString<UTF8> url(siteURL);
  ChangeEach(routes,
             [&](RelayNotification& record) { record.localSites.insert_or_assign(url, version); });
}

void RelayNotificationQueue::SetExternalSite(const std::vector<NotificationRoute>& routes,
                                             UText<UTF8> siteURL, std::uint32_t version) {
  const CopiedUString<UTF8> url(siteURL);
  ChangeEach(routes, [&](RelayNotification& record) {
    record.externalSites.insert_or_assign(url, version);
  });
}

void RelayNotificationQueue::AddIndexedDownload(const std::vector<NotificationRoute>& routes,
                                                std::uint32_t actionID) {
  ChangeEach(routes, [&](RelayNotification& record) { record.indexedDownloads.insert(actionID); });
}

void RelayNotificationQueue::AddDynamicDownload(const std::vector<NotificationRoute>& routes,
                                                const OpenSSLHashValue& digest) {
  ChangeEach(routes, [&](RelayNotification& record) { record.dynamicDownloads.insert(digest); });
}

void RelayNotificationQueue::AddQuery(const std::vector<NotificationRoute>& routes,
                                      const FastQuery& query) {
  ChangeEach(routes, [&](RelayNotification& record) { record.queries.insert(query); });
}

void RelayNotificationQueue::SetMailboxes(
    const std::map<NotificationRoute, std::vector<MailboxVersionItem>>& routed) {
  CriticalSectionLock hold(lock_);
  for (const auto& [route, items] : routed) {
    RelayNotification& record = batches_[route];
    for (const MailboxVersionItem& item : items) {
      // The last item for a computer wins, over the version already waiting as well as over
      // earlier items of the same list.
      record.mailboxes.insert_or_assign(item.computerID, item.version);
    }
  }
  work_.Set();
}

// The task captures this queue, which therefore has to outlive the scheduler's use of it. Several
// threads may be in Run at once; the marks in sending_ keep them off each other's routes.
void RelayNotificationQueue::Start(TaskScheduler& scheduler) {
  scheduler.AddEventTask(work_)
      .SetName("RelayNotifier")
      .SetThreadCount(ReadClientRegisterNumber("RelayNotificationThreadCount", kDefaultThreadCount))
      .Commit([this](const Event& stop) { Run(stop); });
}

std::map<NotificationRoute, RelayNotification> RelayNotificationQueue::WaitingForTest() {
  CriticalSectionLock hold(lock_);
  // A copy, without the batches that workers have taken and are sending at that moment.
  return batches_;
}

// Picks routes in turn, so that one with constant news cannot hold up the others: with A, B and C
// waiting and the cursor at B, it looks at B, C and then A. Returns nothing when all that waits is
// blocked.
std::optional<RelayNotificationQueue::Batch> RelayNotificationQueue::TakeNextBatch() {
  const std::int64_t now = clock_.MonotonicMicroseconds();
  CriticalSectionLock hold(lock_);
  if (cursor_ == batches_.end()) {
    cursor_ = batches_.begin();
  }
  // From the cursor round to it again, the first batch whose route is neither being sent to nor
  // backing off.
  BatchMap::iterator found = batches_.end();
  BatchMap::iterator at = cursor_;
  // Counting the steps ends the search after one full round. With no batches the body does not
  // run, so the end iterator in at is never dereferenced.
  for (std::size_t looked = 0; looked < batches_.size() && found == batches_.end(); ++looked) {
    const auto backOff = backOffs_.find(at->first);
    if (!sending_.contains(at->first) &&
        (backOff == backOffs_.end() || backOff->second.notBefore <= now)) {
      found = at;
    } else if (++at == batches_.end()) {
      at = batches_.begin();
    }
  }
  if (found == batches_.end()) {
    // Records may still be waiting here, but none can go yet. Left set, the event would have
    // workers look again and again; the end of a send or of a back-off sets it anew.
    work_.Reset();
    return std::nullopt;
  }
  Batch batch{found->first, std::move(found->second)};
  // Erasing invalidates the iterator to the erased entry, so the cursor moves on to the one after
  // it. Insertions into a std::map leave the cursor valid.
  cursor_ = batches_.erase(found);
  // Marked under the same hold that removed the batch, so that no other worker can take newer news
  // for this route and overtake this one.
  sending_.insert(batch.route);
  // While other records wait the event stays set, and further workers can take them in parallel.
  if (batches_.empty()) {
    work_.Reset();
  }
  return batch;
}

// Ends a batch that was delivered or given up. Forgetting the back-off makes the next failure
// start again from the shortest delay.
void RelayNotificationQueue::EndSending(const NotificationRoute& route) {
  CriticalSectionLock hold(lock_);
  sending_.erase(route);
  backOffs_.erase(route);
  // News that came for the route while it was being sent may go now.
  if (batches_.contains(route)) {
    work_.Set();
  }
}

void RelayNotificationQueue::Run(const Event& stop) {
  const std::uint32_t port = settings_.PingRequestPort();
  // Both waits have a time of 0 and so only test the events. Stop is looked at between batches
  // here; during a request the interruptor watches it.
  while (!stop.Wait(0) && work_.Wait(0)) {
    std::optional<Batch> batch = TakeNextBatch();
    if (!batch.has_value()) {
      // Nothing can be sent now. This worker may stay to sleep until a back-off ends, and returns
      // afterwards instead of looping, leaving the next batch to a new run.
      WaitForBackOffs(stop);
      return;
    }
    Deliver(*batch, port, stop);
  }
}

// The requests that deliver one batch, made before anything is sent.
struct RelayNotificationQueue::Requests {
  std::optional<NotificationPost> post;
  std::vector<CopiedUString<UTF8>> legacyURLs;
  // The options hold a pointer to this member once PrepareRequests has set them, so a filled
  // Requests must not be copied or moved; that is why it is passed by reference and not returned.
  PeerComputerIDCheck check;
  // The POST's, with the check of a child relay's certificate.
  HTTPRequestOptions options = ExchangeOptions();
};

// Returns false when there is nobody to send to: a child without a registration or a route of
// another kind. Deliver then drops the batch. The proxy agent gets the POST without a look at any
// version.
bool RelayNotificationQueue::PrepareRequests(const Batch& batch, std::uint32_t port,
                                             Requests& requests) {
  switch (batch.route.kind) {
    case NotificationRoute::kRouteProxyAgent:
      requests.post = PreparePost(batch.notification, proxyAgentURL_);
      return true;
    case NotificationRoute::kRouteChildRelay: {
      IPAddress address;
      Version relayVersion;
      if (!registrations_.GetAddressAndRelayVersion(batch.route.computerID, address,
                                                    relayVersion)) {
        return false;
      }
      if (!IsRelayNotificationVersion(relayVersion)) {
        requests.legacyURLs = LegacyNotificationURLs(batch.notification, address, port);
        return true;
      }
      requests.post = PreparePost(batch.notification, AddressURL("https", address, port));
      // Hands the route's ComputerID to VerifyPeerComputerID, so the certificate is checked
      // against the child this batch is meant for.
      requests.check = {batch.route.computerID, AllowsUnverifiedChildCertificate()};
      // The exchange lets one worker alone write the line, even when several get here together. It
      // is evaluated only when the setting is on, so the flag stays unset until then.
      if (requests.check.allowUnverifiedChain && !unverifiedChildNoted_.exchange(true)) {
        LogLine(kCriticalChannel,
                "Child relay certificate verification is disabled by "
                "_VYDRelay_Notify_AllowUnverifiedChildCertificate");
      }
      requests.options.verifyFunction = &VerifyPeerComputerID;
      requests.options.verifyArgument = &requests.check;
      return true;
    }
    default:
      return false;
  }
}

void RelayNotificationQueue::Deliver(Batch& batch, std::uint32_t port, const Event& stop) {
  Requests requests;
  bool send = false;
  // Kept apart from the sending below because the two failures end differently: a record that
  // cannot be encoded would fail again on each try, so it is not put back, whereas a failed
  // request may succeed later.
  try {
    send = PrepareRequests(batch, port, requests);
  } catch (const std::exception&) {
    // News that no request can carry: the batch is lost.
    EndSending(batch.route);
    // The route is freed before this; otherwise its mark would stay and no later news for it would
    // ever be taken.
    throw;
  }
  if (send) {
    // A failure of the requests themselves puts the batch back for a later try.
    try {
      if (requests.post.has_value()) {
        SendPost(*requests.post, requester_, stop, requests.options);
      }
      // The older requests succeed or fail as a whole: when the third of five fails, all five go
      // back, and the child gets the first two again.
      for (const CopiedUString<UTF8>& url : requests.legacyURLs) {
        SendLegacyGet(url, requester_, stop);
      }
    } catch (const std::exception&) {
      Requeue(std::move(batch));
      // Leaves Run as well. Requeue has set the work event by then, so the other waiting routes
      // are still looked at.
      throw;
    }
  }
  EndSending(batch.route);
}

void RelayNotificationQueue::Requeue(Batch batch) {
  const std::int64_t now = clock_.MonotonicMicroseconds();
  CriticalSectionLock hold(lock_);
  const auto [waiting, inserted] = batches_.try_emplace(batch.route);
  if (!inserted) {
    // The failed batch is the older one, so the waiting news is merged over it and wins:
    // action-site version 1 in the batch and 2 waiting give 2. Merging the other way would bring
    // back the old version.
    batch.notification.Merge(waiting->second);
  }
  waiting->second = std::move(batch.notification);
  BackOff& backOff = backOffs_[batch.route];
  // A delay of 0 marks the first failure. Failures in a row wait 10, 20, 40, 80, 160 and 320
  // seconds, then 600, as 640 is cut to the longest.
  backOff.delay = backOff.delay == 0 ? kFirstBackOff : std::min(backOff.delay * 2, kLongestBackOff);
  backOff.notBefore = now + backOff.delay;
  // Unmarked under the same hold that set the back-off; in between, another worker could take the
  // route and try it again at once.
  sending_.erase(batch.route);
  // Wakes a worker that waits for an earlier back-off, so that it counts this one too.
  work_.Set();
}

// Sleeps until the earliest back-off ends, then sets the work event. One worker does this for all;
// the others see waitingForBackOff_ and return, so their threads are not tied up.
void RelayNotificationQueue::WaitForBackOffs(const Event& stop) {
  {
    CriticalSectionLock hold(lock_);
    if (waitingForBackOff_) {
      return;
    }
    waitingForBackOff_ = true;
  }
  // Comes round again when the poll was ended by the work event. If another worker has reset the
  // event meanwhile, the deadline is worked out anew from the records as they are now.
  for (;;) {
    std::int64_t deadline = Clock::kNoDeadline;
    {
      CriticalSectionLock hold(lock_);
      // Woken by news or a new back-off: the next run looks again, and takes this wait over
      // when it is still needed.
      if (work_.Wait(0)) {
        // Cleared under the lock on every way out; left set, it would turn away each later worker
        // and no back-off would be waited for again.
        waitingForBackOff_ = false;
        return;
      }
      // A route being sent to is not counted: the end of its send sets the work event.
      for (const auto& [route, record] : batches_) {
        const auto backOff = backOffs_.find(route);
        if (backOff != backOffs_.end() && !sending_.contains(route)) {
          // Starts from kNoDeadline and takes the smallest: back-offs ending at 40 and 25 seconds
          // give 25. Times already past are kept, and the poll then returns without a real wait.
          deadline = std::min(deadline, backOff->second.notBefore);
        }
      }
      // No route is left that only time can free, so there is nothing to sleep for; news or the
      // end of a send will set the event.
      if (deadline == Clock::kNoDeadline) {
        waitingForBackOff_ = false;
        return;
      }
    }
    pollfd events[2] = {{stop.Descriptor(), POLLIN, 0}, {work_.Descriptor(), POLLIN, 0}};
    // The deadline is a point in time on the clock that notBefore was taken from, not a duration,
    // so going round the loop does not lengthen the wait.
    const int ready = clock_.PollUntil(events, 2, deadline);
    if (ready == 0 || (events[0].revents & POLLIN) != 0) {
      CriticalSectionLock hold(lock_);
      // A result of 0 means that the deadline has passed, and the event must be set for a worker
      // to take the route now due. After a stop it is left alone, as no further run is wanted.
      if (ready == 0) {
        work_.Set();
      }
      waitingForBackOff_ = false;
      return;
    }
  }
}
