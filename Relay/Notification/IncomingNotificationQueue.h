#pragma once
#include <memory>

#include "Relay/Notification/ClientNotification.h"
#include "Relay/Notification/RelayNotification.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// The news from above that waits for the relay to act on it: what the parent posted to "notify"
// and the single client notifications of "NotifyClient" and "NotifyAllClients", all merged into one
// pending relay notification until the task "ProcessIncomingNotifications" takes it. Any number of
// additions between two takes become one record: the later action site and map entries win, the
// sets are united.
// The pending event is set while news waits and reset by TakePending; both happen under the lock,
// so an addition racing a take either lands in the taken record or leaves the event set for the
// next run, and no wake-up is lost.
// Ownership: made before the HTTP server and the scheduler, outlives both. Threads: any thread;
// the lock is held only around the merge and the hand-over.
class IncomingNotificationQueue {
 public:
  IncomingNotificationQueue() = default;
  IncomingNotificationQueue(const IncomingNotificationQueue&) = delete;
  IncomingNotificationQueue& operator=(const IncomingNotificationQueue&) = delete;

  // Merges the notification into the pending news (RelayNotification::Merge) and sets the event.
  void AddRelayNotification(const RelayNotification& notification);
  // Adds one client notification to the pending news's forwarded set. The event is set only when
  // the set did not hold an equal one already. A refresh ("ForceRefresh", "ForceRefreshMV") is
  // written on "audit" as "Unknown user sent a refresh to 1 computer" (with a dest) or "... to all
  // computers" (without).
  void AddClientNotification(const ClientNotification& notification);
  // Hands over the pending news and resets the event; null when nothing waits.
  std::unique_ptr<RelayNotification> TakePending();
  // Set while news waits: the event of the processing task.
  const Event& PendingEvent() const noexcept { return pendingEvent_; }

 private:
  // The record to add to, made when none waits. Called under the lock.
  RelayNotification& Pending();

  Mutex lock_;
  // Set and reset under lock_.
  Event pendingEvent_;
  // Guarded by lock_.
  std::unique_ptr<RelayNotification> pending_;
};
