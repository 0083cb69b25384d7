#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/Interfaces/ActionSiteMasthead.h"
#include "Relay/Notification/ClientMessage.h"
#include "Relay/Notification/ClientNotificationBatch.h"
#include "Relay/Notification/PendingClientCommands.h"
#include "Relay/Notification/UDPMessageSocket.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

class ClientRegisterSettings;
class ClientRegistrationList;
class TaskScheduler;

// The notifications this relay delivers by datagram to single computers (its own agent and the
// clients registered directly below it), merged per computer until they are sent
// (ClientNotificationBatch) and sent by one notifier at a bounded rate; and, per computer, the
// register, force-refresh and resend-report commands it was sent, handed out once at its next
// command poll. Batches and history live in memory only.
//
// The notifier ("ClientNotifier", one worker of the task scheduler, run while the work event is
// set) reads the settings "BatchCount", "UDPMessagePort", "PingRepetitionCount" (at most 255),
// "BatchDelay" and "DisableChildUDPMessages" at every run, then takes the batches one by one in
// ascending ComputerID order, continuing after the last one taken and wrapping around. A batch
// whose computer has no current registration, or, with "DisableChildUDPMessages", whose address is
// not a loopback address, is dropped without a line. Each message of a batch is sent
// "PingRepetitionCount" times; once more datagrams than "BatchCount" went out since the last
// pause, the notifier pauses "BatchDelay" (ended by the stop event), and once more at the end of a
// run that sent datagrams since. A stop lets the batch in hand finish (its pauses end at once) and
// ends the run before the next batch. A failing send ends the run: the rest of that batch is lost,
// the scheduler logs "Error running task ClientNotifier: " and the error, and the next run sends
// the remaining batches.
//
// Ownership: borrows the registration list, the settings and the masthead, which must outlive the
// queue and the scheduler it was started on. Threads: every operation may be called from any
// thread; one lock guards batches and history. The registration list is asked outside that lock;
// the gather URL is asked inside it (the queue's lock first). The notifier holds the lock only to
// take a batch.
class ClientNotificationQueue {
 public:
  // Sends one message to an address on a port that many times (SendClientMessage); raises
  // UDPSocketError on failure.
  using MessageSender = std::function<void(const ClientMessage& message, const IPAddress& address,
                                           std::uint32_t port, std::uint32_t repetitions)>;
  // The notifier's pause: waits the delay (microseconds) or until the stop event is set.
  using NotifierPause = std::function<void(const Event& stop, std::int64_t delay)>;

  // An empty queue, its work event clear, sending by datagram and pausing on the process's clock.
  ClientNotificationQueue(ClientRegistrationList& registrations,
                          const ClientRegisterSettings& settings, ActionSiteMasthead& masthead,
                          MessageSender send = &SendClientMessage,
                          NotifierPause pause = &WaitOnStopEvent);
  ClientNotificationQueue(const ClientNotificationQueue&) = delete;
  ClientNotificationQueue& operator=(const ClientNotificationQueue&) = delete;

  // Adds the message to the computer's batch and history and sets the work event.
  void Add(std::uint64_t computerID, const ClientMessage& message);
  // The same for every computer of the list, under one lock, setting the work event once.
  void AddForAll(const std::vector<std::uint64_t>& computerIDs, const ClientMessage& message);
  // Adds to each computer's batch the mailbox message of its version (MakeMailboxMessage, with the
  // action site's gather URL asked once); the history is not touched. Raises NoPathError, adding
  // nothing, while the gather URL has no path (as when there is no masthead).
  void AddMailboxNotifications(const std::vector<MailboxVersionItem>& items);
  // The computer's recorded commands, all zero when it has none, and forgets them.
  PendingClientCommands PendingCommandsFor(std::uint64_t computerID);

  // Registers on the scheduler the event task "ClientNotifier" (Run, one worker) and the periodic
  // task "ClientNotificationHistoryCleaner" (CleanHistory) every "HistoryCleanupIntervalMinutes"
  // of "VYDRelay" "ClientNotifier" minutes, by default 15. Call before the scheduler starts.
  void Start(TaskScheduler& scheduler);
  // The notifier's body (see above).
  void Run(const Event& stop);
  // Forgets the history of the computers that have no registration at all (current or expired).
  void CleanHistory();

  // The pause of the relay: waits on the stop event until the delay passes on the process's clock.
  static void WaitOnStopEvent(const Event& stop, std::int64_t delay);

  // Set while batches wait.
  const Event& WorkEvent() const noexcept { return work_; }

 private:
  using BatchMap = std::map<std::uint64_t, ClientNotificationBatch>;

  // Files the message under the lock.
  void AddLocked(std::uint64_t computerID, const ClientMessage& message);
  // The batch at the cursor, taken out of the map; none when the map is empty.
  std::optional<ClientNotificationBatch> TakeNextBatch();

  ClientRegistrationList& registrations_;
  const ClientRegisterSettings& settings_;
  ActionSiteMasthead& masthead_;
  const MessageSender send_;
  const NotifierPause pause_;

  // Guards everything below.
  Mutex lock_;
  Event work_;
  BatchMap batches_;
  // Where the next batch is taken; the map's end when it stands after the last one.
  BatchMap::iterator cursor_;
  std::map<std::uint64_t, PendingClientCommands> history_;
};
