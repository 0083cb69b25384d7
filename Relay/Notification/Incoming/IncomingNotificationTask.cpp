/*
 * Turns merged news into calls on the relay's own receivers and on the outgoing queue. The
 * scheduled task drains the incoming queue one notification at a time and hands each to
 * ProcessRelayNotification, which walks its parts in a fixed order. Every call on a receiver or on
 * the outgoing queue runs inside ApplyPart, so one failing part does not keep the later ones from
 * being tried. The forwarded set is walked twice: first for commands the relay acts on, last for
 * those it passes down.
 */
#include "Relay/Notification/Incoming/IncomingNotificationTask.h"

#include <memory>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/Interfaces/DownloadPings.h"
#include "Relay/Interfaces/FastQuerySink.h"
#include "Relay/Interfaces/GatherSiteVersions.h"
#include "Relay/Interfaces/MailboxVersions.h"
#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientMessage.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"

namespace {

// Applies one part of the news; its failure is logged and ends that part alone.
template <class Body>
void ApplyPart(Body&& body) {
  RunAtBoundary({"Error processing notification from parent: "}, std::forward<Body>(body));
}

// Acts on a forwarded notification that concerns the relay itself; false when it is not one.
bool ApplyToRelay(const ClientMessage& message, const RelayNewsReceivers& receivers) {
  // True says that the command is one of the relay's own kind, not that something was done: a
  // gather command without its argument calls nothing and still gives true.
  switch (message.command) {
    case ClientCommand::kGatherAction:
    case ClientCommand::kGatherActionMV:
      if (message.argument1.has_value()) {
        receivers.sites.NewActionSiteVersion(*message.argument1,
                                             message.command == ClientCommand::kGatherActionMV);
      }
      return true;
    case ClientCommand::kGatherHash:
    case ClientCommand::kGatherHashMV:
      // Both arguments are needed: the first is the version and the second the URL hash, the same
      // order as in the calls made for local and external sites.
      if (message.argument1.has_value() && message.argument2.has_value()) {
        receivers.sites.NewSiteVersionByURLHash(*message.argument1, *message.argument2,
                                                message.command == ClientCommand::kGatherHashMV);
      }
      return true;
    case ClientCommand::kDownloadAvailable:
      if (message.argument1.has_value()) {
        receivers.downloads.HandleActionDownloadPing(*message.argument1);
      }
      return true;
    case ClientCommand::kDownloadCRC:
      if (message.argument1.has_value()) {
        receivers.downloads.HandleDynamicDownloadPing(*message.argument1);
      }
      return true;
    default:
      return false;
  }
}

bool IsForwardedBelow(std::int32_t command) noexcept {
  switch (command) {
    case ClientCommand::kForceRefresh:
    case ClientCommand::kRegister:
    case ClientCommand::kResendReport:
    case ClientCommand::kForceRefreshMV:
    case ClientCommand::kWakeOnLanForward:
    case ClientCommand::kWakeFromDeepSleep:
    case ClientCommand::kPushNotification:
      return true;
    default:
      // Numbers above the last named command go down too, while unnamed ones below it stay here:
      // 25 > 24 is true, 23 > 24 is false.
      return command > ClientCommand::kPushNotification;
  }
}

}  // namespace

void StartIncomingNotificationTask(TaskScheduler& scheduler, IncomingNotificationQueue& queue,
                                   OutgoingNotificationQueue& outgoing,
                                   RelayNewsReceivers receivers) {
  // The lambda copies the receivers struct, so the caller's may be a temporary; the copy still
  // holds references, and the objects behind them must outlive the task.
  scheduler.AddEventTask(queue.PendingEvent())
      .SetName("ProcessIncomingNotifications")
      .Commit([&queue, &outgoing, receivers](const Event& stop) {
        RunIncomingNotifications(queue, outgoing, receivers, stop);
      });
}

void RunIncomingNotifications(IncomingNotificationQueue& queue, OutgoingNotificationQueue& outgoing,
                              const RelayNewsReceivers& receivers, const Event& stop) {
  // Both waits have a zero timeout and only poll. Stop is looked at first and only between
  // notifications, so the one in hand is finished and later news stays in the queue.
  while (!stop.Wait(0) && queue.PendingEvent().Wait(0)) {
    std::unique_ptr<RelayNotification> taken = queue.TakePending();
    // The event may be set with nothing to take; the run then ends instead of dereferencing null.
    if (taken == nullptr) {
      return;
    }
    ProcessRelayNotification(*taken, outgoing, receivers);
  }
}

void ProcessRelayNotification(const RelayNotification& notification,
                              OutgoingNotificationQueue& outgoing,
                              const RelayNewsReceivers& receivers) {
  if (notification.actionSite.has_value()) {
    ApplyPart([&] {
      receivers.sites.NewActionSiteVersion(ManyVersionCRC(*notification.actionSite), true);
    });
  }
  // Entries rather than structured bindings: the lambdas capture them.
  for (const auto& site : notification.localSites) {
    ApplyPart([&] {
      receivers.sites.NewSiteVersionByURLHash(ManyVersionCRC(site.second),
                                              ComplementedCRC32(site.first.Text()), true);
    });
  }
  // External sites carry a plain version, so it is passed unchanged and the last argument is
  // false; local sites above pass a CRC made from theirs and true.
  for (const auto& site : notification.externalSites) {
    ApplyPart([&] {
      receivers.sites.NewSiteVersionByURLHash(site.second, ComplementedCRC32(site.first.Text()),
                                              false);
    });
  }
  for (const std::uint32_t actionID : notification.indexedDownloads) {
    ApplyPart([&] { receivers.downloads.HandleActionDownloadPing(actionID); });
  }
  for (const OpenSSLHashValue& digest : notification.dynamicDownloads) {
    ApplyPart(
        [&] { receivers.downloads.HandleDynamicDownloadPing(ComplementedCRC32(digest.Bytes())); });
  }
  // An empty list makes no call at all. The whole list goes in one call, so a failure here costs
  // every mailbox of this notification, unlike the sites, which fail singly.
  if (!notification.mailboxes.empty()) {
    ApplyPart([&] {
      std::vector<MailboxVersionItem> items;
      items.reserve(notification.mailboxes.size());
      for (const auto& [computerID, version] : notification.mailboxes) {
        items.push_back(MailboxVersionItem{computerID, version});
      }
      receivers.mailboxes.HandleMailboxNotification(items);
    });
  }
  // Commands meant for the computers below fall through without effect here: 7 does nothing in
  // this pass and is forwarded in the last one, while 2 is applied here and skipped there.
  for (const ClientNotification& forwarded : notification.forwarded) {
    ApplyPart([&] { ApplyToRelay(forwarded.message, receivers); });
  }
  for (const FastQuery& query : notification.queries) {
    ApplyPart([&] {
      // A query the store does not take as new is not dispatched again. Add comes first, so when
      // DispatchQuery raises, as it does with broadcast pings disabled, the store has already
      // taken the query.
      if (receivers.queries.Add(query)) {
        outgoing.DispatchQuery(query);
      }
    });
  }
  for (const ClientNotification& forwarded : notification.forwarded) {
    if (IsForwardedBelow(forwarded.message.command)) {
      ApplyPart([&] { outgoing.Forward(forwarded.dest, forwarded.path, forwarded.message); });
    }
  }
}
