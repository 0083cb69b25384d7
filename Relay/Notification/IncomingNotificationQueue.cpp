/*
 * Folds news from any thread into one record, made on the first addition, and hands it to the
 * processing task. TakePending moves the record out and leaves null, so the next addition starts a
 * fresh one.
 */
#include "Relay/Notification/IncomingNotificationQueue.h"

#include "Relay/Notification/ClientCommands.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

void IncomingNotificationQueue::AddRelayNotification(const RelayNotification& notification) {
  CriticalSectionLock hold(lock_);
  Pending().Merge(notification);
  pendingEvent_.Set();
}

void IncomingNotificationQueue::AddClientNotification(const ClientNotification& notification) {
  // Written before the lock is taken, so logging holds up no other thread; a repeated refresh is
  // logged again.
  if (IsForceRefreshCommand(notification.message.command)) {
    LogLine(kAuditChannel, notification.dest.has_value()
                               ? UText<UTF8>("Unknown user sent a refresh to 1 computer")
                               : UText<UTF8>("Unknown user sent a refresh to all computers"));
  }
  CriticalSectionLock hold(lock_);
  // An equal entry still waiting means the event is already set, since only a take resets it.
  if (Pending().forwarded.insert(notification).second) {
    pendingEvent_.Set();
  }
}

std::unique_ptr<RelayNotification> IncomingNotificationQueue::TakePending() {
  CriticalSectionLock hold(lock_);
  pendingEvent_.Reset();
  return std::move(pending_);
}

RelayNotification& IncomingNotificationQueue::Pending() {
  if (pending_ == nullptr) {
    pending_ = std::make_unique<RelayNotification>();
  }
  return *pending_;
}
