/*
 * Turns each piece of news into entries of two queues, according to how the registration list says
 * the computers are reached. The announcements and queries build the datagram message and a
 * callback that records the same news for child relays; one shared step then gives each queue its
 * part. The notification mode is read first and decides between everyone and the relay's own
 * computer, while forwarded notifications ignore it and are limited by their relay path instead.
 * Nothing is sent here: the queues do that once they are started on the scheduler.
 */
#include "Relay/Notification/OutgoingNotificationQueue.h"

#include <set>
#include <utility>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"

namespace {

// What the notification mode lets through.
enum class NotificationMode : std::int32_t {
  kOwnComputerOnly = 0,
  kEverything = 1,
  kDownloadsToOwnComputerOnly = 2,
};

NotificationMode ReadNotificationMode() {
  const std::int32_t value =
      ConfigurationNumber(kClientSettings, "VYDGather", "Download", "BroadcastPings", 1).Value();
  // A switch rather than a cast, so that a value without a mode of its own, such as -1 or 7, falls
  // to the default.
  switch (value) {
    case 0:
      return NotificationMode::kOwnComputerOnly;
    case 2:
      return NotificationMode::kDownloadsToOwnComputerOnly;
    default:
      return NotificationMode::kEverything;
  }
}

bool AllowsExpensiveBroadcast() {
  return ConfigurationNumber(kClientSettings, "VYDRelay", "Notify", "AllowExpensiveBroadcast", 0)
             .Value() == 1;
}

}  // namespace

OutgoingNotificationQueue::OutgoingNotificationQueue(ClientRegistrationList& registrations,
                                                     const ClientRegisterSettings& settings,
                                                     HTTPRequester& requester,
                                                     ActionSiteMasthead& masthead,
                                                     ClientNotificationQueue::MessageSender send,
                                                     Clock& clock)
    : registrations_(registrations),
      masthead_(masthead),
      clientQueue_(registrations, settings, masthead, std::move(send)),
      relayQueue_(registrations, settings, requester, clock) {}

OutgoingNotificationQueue::~OutgoingNotificationQueue() = default;

// `record` is called at most once and before this returns, so the callers' lambdas may capture
// their arguments by reference. A queue with no target is not touched.
template <class Record>
void OutgoingNotificationQueue::Deliver(const NotificationRoutes& routes,
                                        const ClientMessage& message, Record record) {
  if (!routes.routes.empty()) {
    record(routes.routes);
  }
  if (!routes.direct.empty()) {
    clientQueue_.AddForAll(routes.direct, message);
  }
}

// With `announce` false the registration routes are not asked for and `record` is never called, so
// nothing reaches the relay queue.
template <class Record>
void OutgoingNotificationQueue::Announce(bool announce, const ClientMessage& message,
                                         Record record) {
  if (announce) {
    Deliver(registrations_.RouteToAll(), message, std::move(record));
  } else {
    clientQueue_.Add(registrations_.OwnComputerID(), message);
  }
}

void OutgoingNotificationQueue::NotifyActionSiteVersion(const ManyVersion& version) {
  Announce(ReadNotificationMode() != NotificationMode::kOwnComputerOnly,
           MakeGatherActionMVMessage(version), [&](const std::vector<NotificationRoute>& routes) {
             relayQueue_.SetActionSite(routes, version);
           });
}

void OutgoingNotificationQueue::NotifySiteManyVersion(UText<UTF8> siteURL,
                                                      const ManyVersion& version) {
  Announce(ReadNotificationMode() != NotificationMode::kOwnComputerOnly,
           MakeGatherHashMVMessage(siteURL, version),
           [&](const std::vector<NotificationRoute>& routes) {
             relayQueue_.SetLocalSite(routes, siteURL, version);
           });
}

void OutgoingNotificationQueue::NotifySiteVersion(UText<UTF8> siteURL, std::uint32_t version) {
  Announce(ReadNotificationMode() != NotificationMode::kOwnComputerOnly,
           MakeGatherHashMessage(siteURL, version),
           [&](const std::vector<NotificationRoute>& routes) {
             relayQueue_.SetExternalSite(routes, siteURL, version);
           });
}

void OutgoingNotificationQueue::NotifyDownloadAvailable(std::uint32_t actionID) {
  // Compares with kEverything, where the site announcements test against kOwnComputerOnly: that
  // difference is what keeps downloads, but not sites, at home in mode 2.
  Announce(ReadNotificationMode() == NotificationMode::kEverything,
           MakeDownloadAvailableMessage(actionID),
           [&](const std::vector<NotificationRoute>& routes) {
             relayQueue_.AddIndexedDownload(routes, actionID);
           });
}

void OutgoingNotificationQueue::NotifyDynamicDownload(const OpenSSLHashValue& digest) {
  Announce(ReadNotificationMode() == NotificationMode::kEverything, MakeDownloadCRCMessage(digest),
           [&](const std::vector<NotificationRoute>& routes) {
             relayQueue_.AddDynamicDownload(routes, digest);
           });
}

void OutgoingNotificationQueue::NotifyMailboxes(const std::vector<MailboxVersionItem>& items) {
  if (ReadNotificationMode() != NotificationMode::kOwnComputerOnly) {
    const MailboxVersionRoutes grouped = registrations_.GroupByRoute(items);
    // The routed versions are queued first, so they stay queued when the messages for the direct
    // computers raise NoPathError.
    if (!grouped.routed.empty()) {
      relayQueue_.SetMailboxes(grouped.routed);
    }
    if (!grouped.direct.empty()) {
      clientQueue_.AddMailboxNotifications(grouped.direct);
    }
    return;
  }
  const std::uint64_t own = registrations_.OwnComputerID();
  const CopiedUString<UTF8> gatherURL = masthead_.GetGatherURL();
  // Items of other computers are dropped in this mode. The message is built only for a matching
  // item, so a gather URL without a path raises nothing when the own computer has no item.
  for (const MailboxVersionItem& item : items) {
    if (item.computerID == own) {
      clientQueue_.Add(own, MakeMailboxMessage(own, item.version, gatherURL));
    }
  }
}

void OutgoingNotificationQueue::Forward(std::optional<std::uint64_t> dest, RelayPath path,
                                        const ClientMessage& message) {
  const std::uint64_t own = registrations_.OwnComputerID();
  // The path is tested before this relay joins it, otherwise every notification would look like a
  // loop. With the limit at 32, a path of 32 entries passes and leaves with 33, and the next relay
  // with the same limit drops it.
  if (RelayPathContains(path, own) ||
      path.size() > ReadClientRegisterNumber("MaxRelayPathLength", 32)) {
    return;
  }
  path.push_back(own);
  ClientNotification notification(message);
  notification.dest = dest;
  notification.path = std::move(path);
  const auto forwardToAll = [&](const std::vector<NotificationRoute>& routes) {
    relayQueue_.AddForwardedForAll(routes, notification);
  };

  // A destination is looked at before the command, so a "ForceRefresh" for one computer passes
  // without the expensive broadcast setting.
  if (dest.has_value()) {
    const NotificationRoute route = registrations_.Classify(*dest);
    if (route.kind == NotificationRoute::kRouteDirect) {
      // A computer reached directly gets the bare message; destination and path travel only with
      // the notification that goes to a further relay.
      clientQueue_.Add(route.computerID, message);
    } else if (route.kind != NotificationRoute::kRouteNone) {
      relayQueue_.AddForwarded(route, notification);
    }
  } else if (message.command == ClientCommand::kWakeOnLanForward) {
    // Both values must be present: the subnet is dereferenced to choose the forwarders.
    if (message.subnet.has_value() && message.payload.has_value()) {
      Deliver(registrations_.RouteToWakeOnLANForwarders(*message.subnet), message, forwardToAll);
    }
  } else if (!IsForceRefreshCommand(message.command) || AllowsExpensiveBroadcast()) {
    Deliver(registrations_.RouteToAll(), message, forwardToAll);
  }
}

void OutgoingNotificationQueue::Broadcast(const ClientMessage& message) {
  // The empty path cannot contain this relay, so the loop test passes and Forward makes this relay
  // the first entry. Should the news come back here, that entry gets it dropped.
  Forward(std::nullopt, RelayPath(), message);
}

void OutgoingNotificationQueue::DispatchQuery(const FastQuery& query) {
  // Raised before anything is queued or logged. Mode 2 restricts downloads only, so queries still
  // go out in it.
  if (ReadNotificationMode() == NotificationMode::kOwnComputerOnly) {
    throw BroadcastPingsDisabled();
  }
  const ClientMessage message = MakeQueryMessage(query.queryId, query.operatorId);
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Dispatching New Query. ID = " << query.queryId;
  }
  const auto record = [&](const std::vector<NotificationRoute>& routes) {
    relayQueue_.AddQuery(routes, query);
  };
  if (query.targetIds.has_value() && !query.targetIds->empty()) {
    // The set removes repeated targets: 5, 5, 9 becomes 5, 9, and computer 5 is asked once.
    const std::set<std::uint32_t> targets(query.targetIds->begin(), query.targetIds->end());
    Deliver(registrations_.RouteComputers(targets), message, record);
  } else {
    Deliver(registrations_.RouteToAll(), message, record);
  }
}

void OutgoingNotificationQueue::Start(TaskScheduler& scheduler) {
  clientQueue_.Start(scheduler);
  relayQueue_.Start(scheduler);
}

// Goes straight to the client queue, so the notification mode has no say in it.
void OutgoingNotificationQueue::NotifyOwnClientRegister() {
  clientQueue_.Add(registrations_.OwnComputerID(), MakeRegisterMessage());
}
