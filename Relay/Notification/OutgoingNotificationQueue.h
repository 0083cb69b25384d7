#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/Interfaces/ActionSiteMasthead.h"
#include "Relay/Notification/ClientMessage.h"
#include "Relay/Notification/ClientNotificationQueue.h"
#include "Relay/Notification/RelayNotificationQueue.h"
#include "Relay/Notification/RelayPath.h"
#include "Relay/Notification/UDPMessageSocket.h"
#include "Relay/ReportUpload/FastQuery/FastQuery.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

class ClientRegisterSettings;
class ClientRegistrationList;
class HTTPRequester;
class ManyVersion;
class OpenSSLHashValue;
class TaskScheduler;

// The one way the relay tells the computers below it of news: a site gathered, a download
// available, mailboxes changed, a fast query, or a client notification from above. For each piece
// of news it asks the registration list how every computer concerned is reached, and hands the news
// to the client notification queue (datagrams to the computers reached directly, the relay's own
// among them) and to the relay notification queue (HTTP to child relays and the local proxy
// agent). It returns at once; the notifiers of the two queues send.
//
// The notification mode is the client setting "VYDGather" "Download" "BroadcastPings", read at
// every use: 0 tells the relay's own computer alone of sites and downloads and refuses queries;
// 2 announces downloads to the relay's own computer alone; 1, the default, and any other value
// (3 and above) announce everything to everyone. News the mode or the registrations leave without
// a target is dropped without a trace.
//
// The virtual operations are those the gather, download, mailbox and incoming-notification code
// call, so that their tests may put a fake in the queue's place.
// Ownership: owns the two queues; borrows the registration list, the settings, the requester and
// the masthead, which must outlive it and the scheduler it was started on. Threads: any thread, at
// once; the queue keeps no state of its own, the list and the two queues guard themselves.
class OutgoingNotificationQueue {
 public:
  // The two queues of the relay: datagrams through the sender, HTTP through the requester with
  // back-offs on the clock; the gather URL of mailbox messages from the masthead.
  OutgoingNotificationQueue(ClientRegistrationList& registrations,
                            const ClientRegisterSettings& settings, HTTPRequester& requester,
                            ActionSiteMasthead& masthead,
                            ClientNotificationQueue::MessageSender send = &SendClientMessage,
                            Clock& clock = CurrentClock());
  virtual ~OutgoingNotificationQueue();
  OutgoingNotificationQueue(const OutgoingNotificationQueue&) = delete;
  OutgoingNotificationQueue& operator=(const OutgoingNotificationQueue&) = delete;

  // The site announcements, unless the mode is 0, to every computer reached from this relay
  // (RouteToAll): "GatherActionMV" (13), "GatherHashMV" (16) and "GatherHash" (9) to the computers
  // reached directly, and the version in the records of child relays and the proxy agent. In mode
  // 0 the message goes to the relay's own computer alone.
  virtual void NotifyActionSiteVersion(const ManyVersion& version);
  virtual void NotifySiteManyVersion(UText<UTF8> siteURL, const ManyVersion& version);
  virtual void NotifySiteVersion(UText<UTF8> siteURL, std::uint32_t version);
  // Each computer's mailbox many-version, where the registration list places the computer
  // (GroupByRoute): the mailbox message ("GatherHashMV" of its mailbox site) to computers reached
  // directly, the version in the records of the others' routes. In mode 0 only the item of the
  // relay's own computer is told, to it alone. Raises NoPathError (nothing further queued) while
  // the action site's gather URL has no path, when a message of a computer reached directly is
  // due.
  virtual void NotifyMailboxes(const std::vector<MailboxVersionItem>& items);
  // The download announcements, "DownloadAvailable" (8) and "DownloadCRC" (21), as the site
  // announcements, except that modes 0 and 2 tell the relay's own computer alone.
  virtual void NotifyDownloadAvailable(std::uint32_t actionID);
  virtual void NotifyDynamicDownload(const OpenSSLHashValue& digest);
  // Passes on a client notification from above: dropped when the relay path holds this relay's
  // ComputerID already or is longer than "MaxRelayPathLength" (32) before this relay is added;
  // then this relay is added to the path. With a destination, to that computer where the list
  // places it (the message by datagram to a computer reached directly, the whole notification to
  // its child relay or the proxy agent; nothing when it is unknown). Without one, to every
  // computer ("ForceRefresh" and "ForceRefreshMV" only while the client setting "VYDRelay" "Notify"
  // "AllowExpensiveBroadcast" is 1), or for "WakeOnLanForward" to the wake-on-LAN forwarders of
  // its subnet (nothing without subnet or payload).
  virtual void Forward(std::optional<std::uint64_t> dest, RelayPath path,
                       const ClientMessage& message);
  // Forward of the relay's own news: no destination, this relay first on the path.
  virtual void Broadcast(const ClientMessage& message);
  // A fast query, logged on debug as "Dispatching New Query. ID = {queryId}": to the computers of
  // its target list where the list places them (each ID once), or to every computer when the list
  // is absent or empty; the query message (23) by datagram, the query in the records of child
  // relays and the proxy agent. Raises BroadcastPingsDisabled in mode 0.
  virtual void DispatchQuery(const FastQuery& query);

  // Registers the notifiers of the two queues (ClientNotificationQueue::Start,
  // RelayNotificationQueue::Start). Before the scheduler starts.
  void Start(TaskScheduler& scheduler);
  // Queues "Register" (7) for the relay's own computer: called once by the HTTP server's start when
  // it listens, so that the local client registers through the relay.
  void NotifyOwnClientRegister();

  ClientNotificationQueue& ClientQueue() noexcept { return clientQueue_; }
  RelayNotificationQueue& RelayQueue() noexcept { return relayQueue_; }

 private:
  // An announcement: to every computer unless `announce` is false, then to the own computer alone.
  // `record` puts the news into the relay queue for the routes.
  template <class Record>
  void Announce(bool announce, const ClientMessage& message, Record record);
  // The routes' share through the relay queue, the direct computers' through the client queue.
  template <class Record>
  void Deliver(const NotificationRoutes& routes, const ClientMessage& message, Record record);

  ClientRegistrationList& registrations_;
  ActionSiteMasthead& masthead_;
  ClientNotificationQueue clientQueue_;
  RelayNotificationQueue relayQueue_;
};
