#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/ClientRegister/NotificationRoute.h"
#include "Relay/Notification/RelayNotification.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/Version.h"

class ClientRegisterSettings;
class ClientRegistrationList;
class HTTPRequester;
class TaskScheduler;

// The news this relay has for the targets below it that are reached by HTTP, one accumulating
// RelayNotification per route, and the notifier that delivers each. Routes of kind 2 are child
// relays, kind 3 (ComputerID 0) the local proxy agent; any other route's news is dropped.
//
// Add operations merge news into the route's waiting record as RelayNotification::Merge does (a
// later site version replaces an earlier one, sets add up), so a target gets one request per
// batch however much news came. They set the work event, except an AddForwarded that changed
// nothing.
//
// The notifier ("RelayNotifier", "RelayNotificationThreadCount" workers of the task scheduler, read
// once at Start, default 10) runs while the work event is set and the stop event is not. It takes
// the batches one by one in route order, continuing after the last one taken and wrapping around,
// each batch owned by the worker that took it; a route's next batch waits until its last one has
// been sent, so that every target gets its news in the order it came. It delivers each batch:
// - to the proxy agent: POST of the record to "http://127.0.0.1:52314/notify"
// (PostRelayNotification);
// - to a child relay: the registration list gives its address and relay version (a child that is
//   not registered or whose registration expired has its batch dropped without a line). A child of
//   version 9.0.0.0 or later (IsRelayNotificationVersion) gets the POST over HTTPS at its address
//   and port ("PingRequestPort", or "UDPMessagePort" when that is 0, read at every run), verified
//   as below; an older child gets one GET per client notification of
//   RelayNotification::ToClientNotifications (SendLegacyRelayNotification), and nothing for news
//   that has no such form (queries, mailboxes, a forwarded command without a name).
// Every request carries an interruptor on the stop event the run was given and the deadline of an
// exchange a loop waits for (ExchangeOptions), so that a child that trickles its answer holds a
// worker no longer than that; answers are not examined, whatever their status.
//
// Child relays' certificates: the chain is verified against the trust anchors of every request of
// the relay (the requester's), and a certificate that carries a "ComputerID:" name attribute must
// carry the route's ComputerID. A child whose certificate nothing verifies (a generated one, before
// its key exchange) is reached only while the client setting "VYDRelay" "Notify"
// "AllowUnverifiedChildCertificate" (default 0, read for every POST) is not 0; the relay then logs
// once on critical that child verification is disabled.
//
// Failures: when a request fails (the transfer, or a refused certificate), the batch goes back
// under its route with the news that arrived meanwhile merged on top of it, the route is not taken
// again before a back-off of 10 s that doubles up to 10 min (a success resets it), and the run ends
// with the failure, which the scheduler logs ("Error running task RelayNotifier: " and its text).
// News that cannot be put into a request (a ComputerID beyond a JSON integer) fails the run the
// same way and its batch is lost. A run that finds only batches in back-off resets the work event;
// one worker then waits, on the stop and work events, until the earliest back-off ends and sets the
// work event again.
//
// Ownership: borrows the registration list, the settings, the requester and the clock, which must
// outlive the queue and the scheduler it was started on. Batches live in memory only and are lost
// at shut-down. Threads: every operation may be called from any thread; one lock guards batches,
// cursor and back-offs, held only to change them; the registration list is asked and requests are
// sent without it.
class RelayNotificationQueue {
 public:
  // The proxy agent's base URL on this machine.
  static constexpr UText<UTF8> kProxyAgentURL = "http://127.0.0.1:52314";

  // The empty queue, its work event clear. Back-offs and the notifier's waits go by the clock; the
  // proxy agent is reached at `proxyAgentURL` (tests give their own port).
  RelayNotificationQueue(ClientRegistrationList& registrations,
                         const ClientRegisterSettings& settings, HTTPRequester& requester,
                         Clock& clock = CurrentClock(), UText<UTF8> proxyAgentURL = kProxyAgentURL);
  RelayNotificationQueue(const RelayNotificationQueue&) = delete;
  RelayNotificationQueue& operator=(const RelayNotificationQueue&) = delete;

  // Adds the client notification to the forwarded set of the route; true (and the work event set)
  // when it was not there yet.
  bool AddForwarded(const NotificationRoute& route, const ClientNotification& notification);
  // The same for every route; the work event is set when it was new for at least one.
  void AddForwardedForAll(const std::vector<NotificationRoute>& routes,
                          const ClientNotification& notification);
  void SetActionSite(const std::vector<NotificationRoute>& routes, const ManyVersion& version);
  void SetLocalSite(const std::vector<NotificationRoute>& routes, UText<UTF8> siteURL,
                    const ManyVersion& version);
  void SetExternalSite(const std::vector<NotificationRoute>& routes, UText<UTF8> siteURL,
                       std::uint32_t version);
  void AddIndexedDownload(const std::vector<NotificationRoute>& routes, std::uint32_t actionID);
  void AddDynamicDownload(const std::vector<NotificationRoute>& routes,
                          const OpenSSLHashValue& digest);
  void AddQuery(const std::vector<NotificationRoute>& routes, const FastQuery& query);
  // Each route's mailbox versions, by the items' ComputerIDs.
  void SetMailboxes(const std::map<NotificationRoute, std::vector<MailboxVersionItem>>& routed);

  // Registers the event task "RelayNotifier" on the work event, with Run as body. Before the
  // scheduler starts.
  void Start(TaskScheduler& scheduler);
  // The notifier's body (above); raises what ended it.
  void Run(const Event& stop);

  // Set while batches wait that are not in back-off.
  const Event& WorkEvent() const noexcept { return work_; }

  // Copies of the records waiting, by route.
  std::map<NotificationRoute, RelayNotification> WaitingForTest();

 private:
  struct Batch {
    NotificationRoute route;
    RelayNotification notification;
  };
  struct BackOff {
    std::int64_t delay = 0;
    // Monotonic time before which the route is not taken.
    std::int64_t notBefore = 0;
  };
  using BatchMap = std::map<NotificationRoute, RelayNotification>;

  // Calls change(record) for each route's record under the lock and sets the work event.
  template <class Change>
  void ChangeEach(const std::vector<NotificationRoute>& routes, Change change);
  // Under the lock: the next batch whose route is not in back-off, taken out of the map; none
  // when there is no such batch, after resetting the work event.
  std::optional<Batch> TakeNextBatch();
  struct Requests;
  // Makes the batch's requests; false when there is nothing to send (a child no longer
  // registered, a route of another kind).
  bool PrepareRequests(const Batch& batch, std::uint32_t port, Requests& requests);
  // Sends the batch's requests; raises what failed after putting the batch back (Requeue).
  void Deliver(Batch& batch, std::uint32_t port, const Event& stop);
  // Puts a failed batch back with the news that came meanwhile on top and backs its route off.
  void Requeue(Batch batch);
  // The route's batch is done with: the route may be taken again, without back-off.
  void EndSending(const NotificationRoute& route);
  // When no other worker does: waits on the stop and work events until the earliest back-off
  // ends, then sets the work event.
  void WaitForBackOffs(const Event& stop);

  ClientRegistrationList& registrations_;
  const ClientRegisterSettings& settings_;
  HTTPRequester& requester_;
  Clock& clock_;
  const CopiedUString<UTF8> proxyAgentURL_;
  std::atomic<bool> unverifiedChildNoted_{false};

  // Guards everything below.
  Mutex lock_;
  Event work_;
  BatchMap batches_;
  // Where the next batch is taken; the map's end when it stands after the last one.
  BatchMap::iterator cursor_;
  std::map<NotificationRoute, BackOff> backOffs_;
  // The routes whose batch a worker is sending: their next batch waits for the end, so that a
  // target gets its news in order.
  std::set<NotificationRoute> sending_;
  // A worker waits for the earliest back-off.
  bool waitingForBackOff_ = false;
};

// Whether a child relay of this version takes the POST of a relay notification: its numbers,
// compared from the first over as many as the shorter of it and 9.0.0.0 has, are not below
// 9.0.0.0's ("9" and "10.0" are, "8.2" and the zero version are not).
bool IsRelayNotificationVersion(const Version& relayVersion) noexcept;

// POSTs the record to "/notify" resolved against the base URL: its JSON text
// (RelayNotificationJSONText) deflated whole into one zlib stream, with "Content-Encoding:
// deflate" and "Content-Type: application/json", as a request down the tree through the requester
// with an interruptor on the stop event and the options' verification function. The answer is
// read and dropped, whatever its status. Raises what the record's JSON or the transfer raises
// (curl::Error, StopRequest, ...).
void PostRelayNotification(const RelayNotification& notification, UText<UTF8> baseURL,
                           HTTPRequester& requester, const Event& stop,
                           const HTTPRequestOptions& options = ExchangeOptions());

// The older request of a child relay below 9.0: a GET of
// "http://{address}:{port}/cgi-bin/qzenterprise/ClientRegister.exe?" and the notification's
// LegacyQuery (an IPv6 address in brackets), down the tree, without body or extra header, with an
// interruptor on the stop event and the deadline of ExchangeOptions. The answer is read and
// dropped. Raises UnknownClientCommand for
// a command without a name, and what the transfer raises.
void SendLegacyRelayNotification(const ClientNotification& notification, const IPAddress& address,
                                 std::uint32_t port, HTTPRequester& requester, const Event& stop);
