/*
 * Drives the client notification queue with a recorder in place of the network and of the pause
 * between batches. A test adds messages per computer, then runs the notifier on its own thread
 * with Run or on a scheduler's thread, and compares the recorded sends, given as text lines, with
 * the expected order. Apart from the batches to send, the queue keeps a record of commands per
 * computer, which PendingCommandsFor hands out once and the cleaner prunes. The registration list,
 * settings and masthead decide what is sent, where and how often.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientNotificationQueue.h"
#include "Relay/Notification/Errors.h"
#include "Relay/Notification/tests/NotificationTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

ClientMessage WakeOnLAN(const char* payload) {
  ClientMessage message = Message(ClientCommand::kWakeOnLanForward);
  message.subnet.emplace(UText<UTF8>("10.1.0.0/16"));
  message.payload.emplace(UText<UTF8>(payload));
  return message;
}

// One message as the notifier handed it over, written "address command arg1 arg2 [payload]".
std::string Describe(const ClientMessage& message, const IPAddress& address) {
  // An absent argument is written as "-", so it cannot be confused with 0. The payload is added
  // only when present, which tells two wake-on-LAN forwards apart; subnet and push texts are left
  // out.
  std::string text =
      IPAddress::Format(address).Text().StdString() + " " + std::to_string(message.command);
  text += " " + (message.argument1 ? std::to_string(*message.argument1) : "-");
  text += " " + (message.argument2 ? std::to_string(*message.argument2) : "-");
  if (message.payload) {
    text += " " + message.payload->Text().StdString();
  }
  return text;
}

// Records what the notifier sends and where it pauses; a test may make a send fail or set the
// stop event from inside a send.
class NotifierRecorder {
 public:
  // One pause as the notifier asked for it: how many sends were on record by then, the delay in
  // microseconds, and whether the stop event was already set.
  struct Pause {
    std::size_t afterSends;
    std::int64_t delay;
    bool stopped;
  };

  ClientNotificationQueue::MessageSender Sender() {
    // The function keeps a pointer to the recorder, so the recorder must outlive the queue that
    // holds it.
    return [this](const ClientMessage& message, const IPAddress& address, std::uint32_t port,
                  std::uint32_t repetitions) {
      const std::string sent = Describe(message, address);
      {
        // The lock covers the recording alone and is released before onSend runs. A callback may
        // therefore call the recorder's own methods without a deadlock, and a send that the
        // callback makes fail is still on record.
        const std::lock_guard<std::mutex> hold(lock_);
        sends_.push_back(sent);
        ports_.push_back(port);
        repetitions_.push_back(repetitions);
        // Wakes WaitForSends, which may be blocked on the test's thread while the notifier sends
        // from another.
        changed_.notify_all();
      }
      if (onSend) {
        onSend(sent);
      }
    };
  }
  ClientNotificationQueue::NotifierPause Pauser() {
    return [this](const Event& stop, std::int64_t delay) {
      const std::lock_guard<std::mutex> hold(lock_);
      // Returns without sleeping; Wait(0) just polls the event. The send count is the current
      // length of the list, so it starts again from 0 after TakeSends.
      pauses_.push_back(Pause{sends_.size(), delay, stop.Wait(0)});
    };
  }

  std::vector<std::string> Sends() {
    const std::lock_guard<std::mutex> hold(lock_);
    return sends_;
  }
  std::vector<std::string> TakeSends() {
    const std::lock_guard<std::mutex> hold(lock_);
    // The result is move-constructed while the lock is still held, and that leaves sends_ empty
    // for the next run. Ports and repetitions are not taken, so their indexes no longer match the
    // sends afterwards.
    return std::move(sends_);
  }
  std::vector<Pause> Pauses() {
    const std::lock_guard<std::mutex> hold(lock_);
    return pauses_;
  }
  std::vector<std::uint32_t> Ports() {
    const std::lock_guard<std::mutex> hold(lock_);
    return ports_;
  }
  std::vector<std::uint32_t> Repetitions() {
    const std::lock_guard<std::mutex> hold(lock_);
    return repetitions_;
  }
  // Waits (10 s at most) until that many sends were recorded.
  bool WaitForSends(std::size_t count) {
    // A unique_lock is needed because the wait releases the mutex, without which the notifier
    // could not record anything.
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate handles early wake-ups and sends recorded before the call. On a time-out the
    // result is false, so a notifier that stalls fails the test instead of hanging it.
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return sends_.size() >= count; });
  }

  // Called on the notifier's thread after each recorded send; may throw.
  std::function<void(const std::string& sent)> onSend;

 private:
  // Guards the four lists below. It does not guard onSend, which therefore has to be assigned
  // while no notifier is running.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> sends_;
  std::vector<std::uint32_t> ports_;
  std::vector<std::uint32_t> repetitions_;
  std::vector<Pause> pauses_;
};

class ClientNotificationQueueTest : public ::testing::Test {
 protected:
  static void Store(const char* variable, const char* value) {
    // ASSERT_TRUE leaves only this function when the write fails; the failure is recorded but the
    // calling test goes on.
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                         variable, value));
  }
  // A run of the notifier on the test's thread.
  void RunNotifier() { queue.Run(stop); }

  ScratchDirectory scratch;
  FakeRegistrationList list;
  ClientRegisterSettings settings;
  NotifierRecorder recorder;
  FakeActionSiteMasthead masthead{"http://root.test:52311/sites/actionsite"};
  // Declared after the list, settings, masthead and recorder because it is built from them;
  // members are destroyed in reverse order, so the queue goes first.
  ClientNotificationQueue queue{list, settings, masthead, recorder.Sender(), recorder.Pauser()};
  Event stop;
};

// Fourteen arrivals become ten sends, as four are replaced by later ones. The order of sending
// comes from the kind of message, not from arrival: sites are sorted by key, 50 before 100, and
// downloads by number. Wake-on-LAN forwards are not merged and keep their arrival order.
TEST_F(ClientNotificationQueueTest, MergesABatchByCommandSiteAndDownload) {
  list.Put(5, "127.0.0.1");
  const ClientMessage arrivals[] = {
      WakeOnLAN("first"),
      Message(ClientCommand::kGatherHash, 1, 100),
      Message(ClientCommand::kDownloadAvailable, 5),
      Message(ClientCommand::kResendReport, 10, 20),
      Message(ClientCommand::kGatherHash, 2, 100),  // the same site: replaces the first
      Message(ClientCommand::kGatherHash, 3, 50),
      WakeOnLAN("second"),
      Message(ClientCommand::kDownloadCRC, 5),  // the same download: replaces DownloadAvailable 5
      Message(ClientCommand::kGatherHashMV, 9, 50),  // the many-version form replaces GatherHash 3
      Message(ClientCommand::kGatherAction),
      Message(ClientCommand::kRegister),
      Message(ClientCommand::kDownloadAvailable, 1),
      Message(ClientCommand::kGatherHash, 4),         // no site key: after every keyed site
      Message(ClientCommand::kResendReport, 30, 40),  // the same command: replaces the first
  };
  // No notifier runs while these are added, so they form a single batch for computer 5.
  for (const ClientMessage& message : arrivals) {
    queue.Add(5, message);
  }
  RunNotifier();
  EXPECT_EQ(recorder.Sends(), (std::vector<std::string>{
                                  "127.0.0.1 2 - -",
                                  "127.0.0.1 12 30 40",
                                  "127.0.0.1 16 9 50",
                                  "127.0.0.1 9 2 100",
                                  "127.0.0.1 9 4 -",
                                  "127.0.0.1 8 1 -",
                                  "127.0.0.1 21 5 -",
                                  "127.0.0.1 20 - - first",
                                  "127.0.0.1 20 - - second",
                                  "127.0.0.1 7 - -",
                              }));
  // The work event is cleared once the last batch is gone; left set, it would signal work that
  // does not exist.
  EXPECT_FALSE(queue.WorkEvent().Wait(0));
}

TEST_F(ClientNotificationQueueTest, HandsRecordedCommandsOutOnce) {
  // These two ranges, 10 to 20 and 5 to 15, are joined into 5 to 20 in the record. That differs
  // from the batch, where the later resend simply replaces the earlier one.
  queue.Add(7, Message(ClientCommand::kResendReport, 10, 20));
  queue.Add(7, Message(ClientCommand::kResendReport, 5, 15));
  queue.Add(7, Message(ClientCommand::kGatherHash, 1, 2));
  queue.AddForAll({7, 8}, Message(ClientCommand::kForceRefreshMV));
  queue.Add(9, Message(ClientCommand::kRegister));

  PendingClientCommands expected;
  expected.forceRefresh = true;
  expected.resendReport = true;
  expected.resendLow = 5;
  expected.resendHigh = 20;
  EXPECT_EQ(queue.PendingCommandsFor(7), expected);
  // The first call also resets the record, so a command is not handed to the same computer twice.
  EXPECT_EQ(queue.PendingCommandsFor(7), PendingClientCommands());

  PendingClientCommands forced;
  forced.forceRefresh = true;
  EXPECT_EQ(queue.PendingCommandsFor(8), forced);
  PendingClientCommands registered;
  registered.registerCommand = true;
  EXPECT_EQ(queue.PendingCommandsFor(9), registered);
  // A computer that nothing was added for gets the same empty answer, not an error.
  EXPECT_EQ(queue.PendingCommandsFor(10), PendingClientCommands());

  // A resend without arguments widens the range down to 0.
  queue.Add(7, Message(ClientCommand::kResendReport, 10, 20));
  queue.Add(7, Message(ClientCommand::kResendReport));
  EXPECT_EQ(queue.PendingCommandsFor(7).resendLow, 0u);
}

TEST_F(ClientNotificationQueueTest, CleaningForgetsComputersWithoutAnyEntry) {
  list.Put(1, "10.0.0.1");
  list.Put(2, "10.0.0.2", false);  // expired, but still on the list
  for (const std::uint64_t computerID : {1, 2, 3}) {
    queue.Add(computerID, Message(ClientCommand::kRegister));
  }
  // The notifier has not run: the records are cleaned independently of the batches still waiting.
  queue.CleanHistory();
  EXPECT_TRUE(queue.PendingCommandsFor(1).registerCommand);
  EXPECT_TRUE(queue.PendingCommandsFor(2).registerCommand);
  // Computer 3 is not on the list at all, while 2 is merely expired; only the former loses its
  // record.
  EXPECT_FALSE(queue.PendingCommandsFor(3).registerCommand);
}

TEST_F(ClientNotificationQueueTest, EveryAddedComputerHasARecordButMailboxesLeaveNone) {
  // A record of zeros is still a record: the cleaner asks about it. Mailbox messages make none.
  struct AskingList : FakeRegistrationList {
    std::vector<std::uint64_t> FilterUnregisteredComputers(
        const std::vector<std::uint64_t>& computerIDs) override {
      // Keeps the question for the check at the end. The answer returned does not matter here,
      // since the test looks only at which computers were asked about.
      asked = computerIDs;
      return {};
    }
    std::vector<std::uint64_t> asked;
  } asking;
  // The fixture's queue is tied to the plain list, so this test needs one built on the asking
  // list.
  ClientNotificationQueue local(asking, settings, masthead, recorder.Sender(), recorder.Pauser());
  // A GatherAction sets no flag in the record, which makes it the case where a missing record
  // would go unnoticed by PendingCommandsFor.
  local.Add(4, Message(ClientCommand::kGatherAction));
  local.AddMailboxNotifications({MailboxVersionItem{6, ManyVersion{1, 2}}});
  local.CleanHistory();
  EXPECT_EQ(asking.asked, (std::vector<std::uint64_t>{4}));
}

TEST_F(ClientNotificationQueueTest, MailboxNotificationsNameEachComputersMailboxSite) {
  list.Put(42, "127.0.0.1");
  list.Put(43, "127.0.0.1");
  // Changed after the queue was built and still used below: the gather URL is read when the
  // notifications are added, not at construction.
  masthead.SetGatherURL("http://root.test:52311/sites/actionsite?x=1");
  queue.AddMailboxNotifications(
      {MailboxVersionItem{42, ManyVersion{1, 2}}, MailboxVersionItem{43, ManyVersion{}}});
  RunNotifier();
  // The CRC-32/BZIP2 of "http://root.test:52311/sites/mailboxsite42" and "...43"; the all-zero
  // many-version has the CRC 0.
  EXPECT_EQ(recorder.Sends(), (std::vector<std::string>{"127.0.0.1 16 1900064949 11369528",
                                                        "127.0.0.1 16 0 74211727"}));
}

TEST_F(ClientNotificationQueueTest, MailboxNotificationsWithoutAMastheadAddNothing) {
  masthead.SetGatherURL("");
  EXPECT_THROW(queue.AddMailboxNotifications({MailboxVersionItem{42, ManyVersion{1}}}),
               NoPathError);
  // The exception has to come before anything is queued; otherwise the event would be set.
  EXPECT_FALSE(queue.WorkEvent().Wait(0));
}

TEST_F(ClientNotificationQueueTest, TakesBatchesInAscendingOrderContinuingAfterTheLastOne) {
  // The list knows all five computers from the start; what gets sent depends on the batches added
  // below.
  for (const std::uint64_t computerID : {5, 10, 15, 1, 12}) {
    list.Put(computerID, ("10.0.0." + std::to_string(computerID)).c_str());
  }
  queue.Add(15, Message(ClientCommand::kRegister));
  queue.Add(5, Message(ClientCommand::kRegister));
  queue.Add(10, Message(ClientCommand::kRegister));
  queue.Add(10, Message(ClientCommand::kGatherAction));
  // A stop during the batch of 10 lets that batch finish and ends the run there.
  recorder.onSend = [this](const std::string& sent) {
    if (sent == "10.0.0.10 2 - -") {
      stop.Set();
    }
  };
  RunNotifier();
  EXPECT_EQ(recorder.TakeSends(),
            (std::vector<std::string>{"10.0.0.5 7 - -", "10.0.0.10 2 - -", "10.0.0.10 7 - -"}));
  // The batch of computer 15 is still waiting, so the event must stay set or nothing would call
  // for another run.
  EXPECT_TRUE(queue.WorkEvent().Wait(0));
  // The pause that came after the stop was told so (and so ends at once).
  ASSERT_EQ(recorder.Pauses().size(), 1u);
  EXPECT_TRUE(recorder.Pauses()[0].stopped);

  // 1 lies below where the notifier stands, 12 between: it goes on at 15 and wraps around.
  queue.Add(1, Message(ClientCommand::kRegister));
  queue.Add(12, Message(ClientCommand::kRegister));
  recorder.onSend = nullptr;
  // The same event serves both runs and must be cleared, or the second run would be told to stop
  // as well.
  stop.Reset();
  RunNotifier();
  EXPECT_EQ(recorder.TakeSends(),
            (std::vector<std::string>{"10.0.0.15 7 - -", "10.0.0.1 7 - -", "10.0.0.12 7 - -"}));
  EXPECT_FALSE(queue.WorkEvent().Wait(0));
}

TEST_F(ClientNotificationQueueTest, DropsBatchesOfComputersItMayNotReach) {
  list.Put(1, "127.0.0.1");
  list.Put(2, "::1");
  list.Put(3, "127.0.0.2");
  list.Put(4, "10.0.0.4");
  list.Put(5, "10.0.0.5", false);
  // Computer 5 has expired and 6 is not on the list, so neither gets a datagram.
  queue.AddForAll({1, 2, 3, 4, 5, 6}, Message(ClientCommand::kRegister));
  RunNotifier();
  EXPECT_EQ(recorder.TakeSends(), (std::vector<std::string>{"127.0.0.1 7 - -", "::1 7 - -",
                                                            "127.0.0.2 7 - -", "10.0.0.4 7 - -"}));

  Store("DisableChildUDPMessages", "1");
  queue.AddForAll({1, 2, 3, 4, 5, 6}, Message(ClientCommand::kRegister));
  RunNotifier();
  EXPECT_EQ(recorder.TakeSends(), (std::vector<std::string>{"127.0.0.1 7 - -", "::1 7 - -"}));
  // Batches that may not be sent are discarded, not kept for later; the queue is empty although
  // most of them were never sent.
  EXPECT_FALSE(queue.WorkEvent().Wait(0));
}

// Datagrams are counted as messages times repetitions, and a pause follows as soon as the count
// passes 100. With 3 repetitions, 33 messages make 99 and the 34th makes 102, so the pause comes
// after 34. What remains gets a closing pause, here after 50. With 0 repetitions nothing is
// counted and there is no pause.
TEST_F(ClientNotificationQueueTest, PausesAfterMoreDatagramsThanTheBatchCount) {
  const struct {
    const char* repetitions;
    std::size_t messages;
    std::vector<std::size_t> pausesAfter;
    std::uint32_t sentRepetitions;
  } cases[] = {
      {"1", 150, {101, 150}, 1},
      {"1", 101, {101}, 1},  // nothing sent after the last pause: no
                             // pause at the end
      {"1", 100, {100}, 1},
      {"3", 50, {34, 50}, 3},
      {"0", 50, {}, 0},
      {"300", 2, {1, 2}, 255},  // at most 255 repetitions, each over the batch count
  };
  list.Put(1, "10.0.0.1");
  // The setting is in milliseconds and the pause in microseconds: 250 becomes the 250'000 checked
  // below.
  Store("BatchDelay", "250");
  Store("UDPMessagePort", "40000");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.repetitions) + " x " + std::to_string(c.messages));
    Store("PingRepetitionCount", c.repetitions);
    // A new queue per case, so that no count of datagrams carries over from the case before.
    ClientNotificationQueue local(list, settings, masthead, recorder.Sender(), recorder.Pauser());
    // The recorder is shared by the cases and keeps growing, so the figures of one case are
    // differences from these starting sizes.
    const std::size_t sentBefore = recorder.Sends().size();
    const std::size_t pausesBefore = recorder.Pauses().size();
    for (std::uint32_t download = 0; download < c.messages; ++download) {
      // Each message names a different download; with equal numbers they would merge and the count
      // would be wrong.
      local.Add(1, Message(ClientCommand::kDownloadAvailable, download));
    }
    local.Run(stop);
    const std::vector<NotifierRecorder::Pause> pauses = recorder.Pauses();
    std::vector<std::size_t> after;
    for (std::size_t i = pausesBefore; i < pauses.size(); ++i) {
      after.push_back(pauses[i].afterSends - sentBefore);
      EXPECT_EQ(pauses[i].delay, 250'000);
    }
    EXPECT_EQ(after, c.pausesAfter);
    // Holds for 0 repetitions as well: the sender is still called per message and is itself told
    // to send nothing.
    EXPECT_EQ(recorder.Sends().size() - sentBefore, c.messages);
    EXPECT_EQ(recorder.Repetitions().back(), c.sentRepetitions);
    EXPECT_EQ(recorder.Ports().back(), 40000u);
  }
}

TEST_F(ClientNotificationQueueTest, AFailedSendEndsTheRunAndTheNextRunSendsTheRest) {
  for (const std::uint64_t computerID : {1, 2, 3, 4}) {
    list.Put(computerID, ("10.0.0." + std::to_string(computerID)).c_str());
    queue.Add(computerID, Message(ClientCommand::kRegister));
  }
  // Gives computer 2 a second message. GatherAction goes out before Register, so the failure hits
  // the first of the two and leaves one unsent.
  queue.Add(2, Message(ClientCommand::kGatherAction));
  bool failed = false;
  // Fails a single time. The flag is captured by reference and lives on the test's stack, so the
  // scheduler has to be stopped before the test returns.
  recorder.onSend = [&failed](const std::string& sent) {
    if (sent == "10.0.0.2 2 - -" && !failed) {
      failed = true;
      throw UDPSocketError();
    }
  };
  // Set up before the scheduler starts, so that the line about the failed run is caught.
  LogRecorder log{kCriticalChannel};
  FakeClock schedulerClock;
  TaskScheduler scheduler(schedulerClock);
  queue.Start(scheduler);
  scheduler.Start();
  // Four sends are one per computer; the failed one counts because it is recorded before the
  // callback throws.
  ASSERT_TRUE(recorder.WaitForSends(4));
  // Stopped before the results are read, so no task is still adding sends or log lines during the
  // comparison.
  scheduler.Stop();
  // The rest of the failed batch is lost; the other batches all go out.
  EXPECT_EQ(recorder.Sends(), (std::vector<std::string>{"10.0.0.1 7 - -", "10.0.0.2 2 - -",
                                                        "10.0.0.3 7 - -", "10.0.0.4 7 - -"}));
  EXPECT_EQ(log.LinesOn(kCriticalChannel),
            (std::vector<std::string>{
                "Error running task ClientNotifier: Error: socket operation failed."}));
}

TEST_F(ClientNotificationQueueTest, TheCleanerRunsEveryFifteenMinutesByDefault) {
  // Computer 3 is not on the registration list. The notifier can discard its batch, but the record
  // stays until the cleaner has run.
  queue.Add(3, Message(ClientCommand::kRegister));
  FakeClock schedulerClock;
  TaskScheduler scheduler(schedulerClock);
  queue.Start(scheduler);
  // Read before the start, since the due time is counted from here: 15 * 60 seconds are
  // 900'000'000 microseconds.
  const std::int64_t started = schedulerClock.MonotonicMicroseconds();
  scheduler.Start();
  // Waits until the scheduler's thread is parked and yields the time it waits for, so the interval
  // is checked without a real delay.
  EXPECT_EQ(schedulerClock.WaitUntilWaiting(), started + 15 * 60 * kMicrosecondsPerSecond);
  schedulerClock.RunNext();
  // Parked again after the run: the record of the unregistered computer is gone.
  schedulerClock.WaitUntilWaiting();
  scheduler.Stop();
  EXPECT_FALSE(queue.PendingCommandsFor(3).registerCommand);
}

// Covers the real pause, which the queue tests above replace with the recorder's.
TEST(ClientNotifierPauseTest, WaitsTheDelayOnTheClockUnlessStopped) {
  FakeClock clock;
  ScopedClock installed(clock);
  // Lets the fake clock move on by itself during a wait, so that a full second passes at once.
  clock.SetAdvanceOnWait(true);
  Event stop;
  ClientNotificationQueue::WaitOnStopEvent(stop, 1'000'000);
  EXPECT_EQ(clock.WaitLengths(), (std::vector<std::int64_t>{1'000'000}));

  clock.SetAdvanceOnWait(false);
  stop.Set();
  const std::int64_t before = clock.MonotonicMicroseconds();
  // With the event already set, the wait must end without using up any of the delay: the clock
  // reads the same before and after.
  ClientNotificationQueue::WaitOnStopEvent(stop, 1'000'000);
  EXPECT_EQ(clock.MonotonicMicroseconds(), before);
}

}  // namespace
