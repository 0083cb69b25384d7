#pragma once
#include "Relay/Notification/IncomingNotificationQueue.h"
#include "Relay/Notification/RelayNotification.h"

class DownloadPings;
class Event;
class FastQuerySink;
class GatherSiteVersions;
class MailboxVersions;
class OutgoingNotificationQueue;
class TaskScheduler;

// The processing of the news from above: the event task "ProcessIncomingNotifications" takes what
// the incoming queue merged and acts on it, the parts meant for the relay itself through their
// owners, the client notifications for the computers below through the outgoing queue.
// Ownership: the queue, the outgoing queue and the owners are borrowed and must outlive the
// scheduler. Threads: one worker, so batches are processed one at a time in the order taken.

// The owners of the parts of the news meant for the relay itself.
struct RelayNewsReceivers {
  GatherSiteVersions& sites;
  DownloadPings& downloads;
  MailboxVersions& mailboxes;
  FastQuerySink& queries;
};

// Adds the event task "ProcessIncomingNotifications" on the queue's pending event, one worker.
// Before the scheduler starts.
void StartIncomingNotificationTask(TaskScheduler& scheduler, IncomingNotificationQueue& queue,
                                   OutgoingNotificationQueue& outgoing,
                                   RelayNewsReceivers receivers);

// The task's body: while the stop event is clear and the queue's event set, takes the pending
// news and processes it.
void RunIncomingNotifications(IncomingNotificationQueue& queue, OutgoingNotificationQueue& outgoing,
                              const RelayNewsReceivers& receivers, const Event& stop);

// Acts on one taken notification, in this order:
// 1. The relay's own news: the action site (NewActionSiteVersion with its ManyVersionCRC, as a
//    CRC); each local site (NewSiteVersionByURLHash: ManyVersionCRC, the URL's ComplementedCRC32,
//    as a CRC); each external site (the same with the plain version, not a CRC); each indexed
//    download (HandleActionDownloadPing); each dynamic download (HandleDynamicDownloadPing with
//    the ComplementedCRC32 of the digest); the mailboxes, when any, in one
//    HandleMailboxNotification; and the forwarded notifications that concern the relay itself,
//    which are applied and not passed on: "GatherAction" (2) and "GatherActionMV" (13) as action
//    site versions, "GatherHash" (9) and "GatherHashMV" (16) as site versions (argument2 is the
//    URL hash; without it they are ignored), "DownloadAvailable" (8) and "DownloadCRC" (21) as
//    download pings; each needs argument1.
// 2. Each query the query store takes as new (FastQuerySink::Add) is dispatched (DispatchQuery).
// 3. Every forwarded notification for the computers below ("ForceRefresh" 4, "Register" 7,
//    "ResendReport" 12, "ForceRefreshMV" 14, "WakeOnLanForward" 20, "WakeFromDeepSleep" 22,
//    "PushNotification" 24 and every command above 24) goes to Forward with its dest, path and
//    message, in the order of the forwarded set; the others are only acted on or ignored.
// Each part (a site, a download, the mailbox list, a query, a forwarded notification) is applied
// on its own: a failure writes "Error processing notification from parent: {message}" on
// "critical" and the rest goes on. Never raises.
void ProcessRelayNotification(const RelayNotification& notification,
                              OutgoingNotificationQueue& outgoing,
                              const RelayNewsReceivers& receivers);
