/*
 * Queues messages per computer and sends them as datagrams from a scheduled task. Adding files a
 * message in the computer's batch and sets the work event; Run then takes batches one at a time,
 * looks up each address and sends, pausing between bursts. Beside the batches a history of
 * commands is kept per computer, which PendingCommandsFor hands out once and CleanHistory trims.
 * One lock guards batches, cursor and history, and the work event is set and reset under it, so
 * that no wake-up is lost.
 */
#include "Relay/Notification/ClientNotificationQueue.h"

#include <algorithm>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/Notification/ClientDatagram.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

constexpr std::uint64_t kDefaultHistoryCleanupInterval = 15 * kMicrosecondsPerMinute;

}  // namespace

ClientNotificationQueue::ClientNotificationQueue(ClientRegistrationList& registrations,
                                                 const ClientRegisterSettings& settings,
                                                 ActionSiteMasthead& masthead, MessageSender send,
                                                 NotifierPause pause)
    : registrations_(registrations),
      settings_(settings),
      masthead_(masthead),
      send_(std::move(send)),
      pause_(std::move(pause)),
      cursor_(batches_.end()) {}

// The caller must hold lock_. The ID is passed twice, as the map key and as the constructor
// argument of a new batch; an existing batch is reused.
void ClientNotificationQueue::AddLocked(std::uint64_t computerID, const ClientMessage& message) {
  batches_.try_emplace(computerID, computerID).first->second.Add(message);
  history_[computerID].Record(message);
}

void ClientNotificationQueue::Add(std::uint64_t computerID, const ClientMessage& message) {
  CriticalSectionLock hold(lock_);
  AddLocked(computerID, message);
  work_.Set();
}

void ClientNotificationQueue::AddForAll(const std::vector<std::uint64_t>& computerIDs,
                                        const ClientMessage& message) {
  CriticalSectionLock hold(lock_);
  for (const std::uint64_t computerID : computerIDs) {
    AddLocked(computerID, message);
  }
  // Set even for an empty list of computers; TakeNextBatch then finds nothing and resets the
  // event.
  work_.Set();
}

void ClientNotificationQueue::AddMailboxNotifications(
    const std::vector<MailboxVersionItem>& items) {
  if (items.empty()) {
    return;
  }
  CriticalSectionLock hold(lock_);
  const CopiedUString<UTF8> gatherURL = masthead_.GetGatherURL();
  std::vector<ClientMessage> messages;
  messages.reserve(items.size());
  for (const MailboxVersionItem& item : items) {
    // Building can raise, so the messages are made before the first is filed, and a failure leaves
    // the queue as it was.
    messages.push_back(MakeMailboxMessage(item.computerID, item.version, gatherURL));
  }
  for (std::size_t index = 0; index < items.size(); ++index) {
    const std::uint64_t computerID = items[index].computerID;
    // Filed in the batch only; the history is not touched, unlike in AddLocked.
    batches_.try_emplace(computerID, computerID).first->second.Add(messages[index]);
  }
  work_.Set();
}

PendingClientCommands ClientNotificationQueue::PendingCommandsFor(std::uint64_t computerID) {
  CriticalSectionLock hold(lock_);
  const auto found = history_.find(computerID);
  if (found == history_.end()) {
    return PendingClientCommands();
  }
  const PendingClientCommands commands = found->second;
  // Erased once read, so a second call returns an empty set until something new is recorded.
  history_.erase(found);
  return commands;
}

void ClientNotificationQueue::Start(TaskScheduler& scheduler) {
  // Both tasks capture this, so the queue must outlive them.
  scheduler.AddEventTask(work_).SetName("ClientNotifier").Commit([this](const Event& stop) {
    Run(stop);
  });
  scheduler.AddPeriodicTask("VYDRelay", "ClientNotifier", "HistoryCleanupIntervalMinutes")
      .SetUnit(kMicrosecondsPerMinute)
      .SetDefaultInterval(kDefaultHistoryCleanupInterval)
      .SetName("ClientNotificationHistoryCleaner")
      .Commit([this](const Event&) { CleanHistory(); });
}

std::optional<ClientNotificationBatch> ClientNotificationQueue::TakeNextBatch() {
  CriticalSectionLock hold(lock_);
  std::optional<ClientNotificationBatch> batch;
  // The cursor carries on from the last batch taken and wraps at the end, so computers with low
  // IDs that keep getting messages do not hold up the rest.
  if (cursor_ == batches_.end()) {
    cursor_ = batches_.begin();
  }
  if (!batches_.empty()) {
    // Advanced before the erase, which would invalidate an iterator to the taken entry.
    const BatchMap::iterator taken = cursor_++;
    batch.emplace(std::move(taken->second));
    batches_.erase(taken);
  }
  // Runs even when no batch was taken; otherwise an event set without work would stay set and
  // start the task again and again.
  if (batches_.empty()) {
    work_.Reset();
  }
  return batch;
}

void ClientNotificationQueue::Run(const Event& stop) {
  const std::uint32_t batchCount = ReadClientRegisterNumber("BatchCount", 100);
  const std::uint32_t port = settings_.UDPMessagePort();
  const std::uint32_t repetitions =
      std::min(ReadClientRegisterNumber("PingRepetitionCount", 1), kMaxDatagramRepetitions);
  const std::int64_t delay = settings_.BatchDelay();
  const bool loopbackOnly = settings_.DisableChildUDPMessages();
  std::uint32_t datagrams = 0;
  // Stop is looked at between batches only; the messages of a batch already taken are still passed
  // to the sender.
  while (!stop.Wait(0) && work_.Wait(0)) {
    const std::optional<ClientNotificationBatch> batch = TakeNextBatch();
    if (!batch.has_value()) {
      break;
    }
    IPAddress address;
    if (!registrations_.GetAddress(batch->ComputerID(), address) ||
        (loopbackOnly && !address.IsLoopback())) {
      // The batch has already left the queue and is dropped here, not tried again.
      continue;
    }
    for (const ClientMessage& message : batch->Messages()) {
      send_(message, address, port, repetitions);
      datagrams += repetitions;
      // With a batch count of 100 and one repetition the pause follows the 101st datagram.
      // Repetitions count too: with 3 it follows the 34th message, at 102.
      if (datagrams > batchCount) {
        pause_(stop, delay);
        datagrams = 0;
      }
    }
  }
  // The counter starts at 0 in each run, so a started burst ends with a pause to keep the next run
  // from following at once.
  if (datagrams != 0) {
    pause_(stop, delay);
  }
}

void ClientNotificationQueue::CleanHistory() {
  std::vector<std::uint64_t> computerIDs;
  {
    CriticalSectionLock hold(lock_);
    computerIDs.reserve(history_.size());
    for (const auto& [computerID, commands] : history_) {
      computerIDs.push_back(computerID);
    }
  }
  // Asked without holding lock_, so adding messages is not held up by the lookup.
  const std::vector<std::uint64_t> unregistered =
      registrations_.FilterUnregisteredComputers(computerIDs);
  CriticalSectionLock hold(lock_);
  for (const std::uint64_t computerID : unregistered) {
    // Erasing by key does nothing for an entry that PendingCommandsFor removed in the meantime.
    history_.erase(computerID);
  }
}

void ClientNotificationQueue::WaitOnStopEvent(const Event& stop, std::int64_t delay) {
  Clock& clock = CurrentClock();
  // Waits on the event rather than sleeping, so a stop ends the pause early. Deadline and wait
  // must use the same clock.
  stop.WaitUntil(clock.DeadlineAfter(delay), clock);
}
