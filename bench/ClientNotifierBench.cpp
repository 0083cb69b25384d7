/*
 * Measures how long one notification queue takes to send a message to a thousand loopback
 * receivers at its default rate. The benchmark builds a scratch state folder, registers the
 * clients, runs the queue under a watchdog and only then reads what each receiver got. The
 * readings become counters, and a stopped run or wrong datagrams turn the result into an error.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/Notification/ClientMessage.h"
#include "Relay/Notification/ClientNotificationQueue.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"
#include "tests/fakes/Relay/LoopbackReceivers.h"

namespace {

constexpr std::size_t kClients = 1000;
constexpr auto kRunLimit = std::chrono::seconds(60);

// Sets the stop event once the limit passes, unless the run ends first.
class Watchdog {
 public:
  // The thread uses the lock, the condition and both flags at once, so thread_ must stay the last
  // member declared: it is then built after them.
  explicit Watchdog(Event& stop)
      : thread_([this, &stop] {
          std::unique_lock<std::mutex> hold(lock_);
          // With the predicate, the wait gives false only if the limit passed while done_ was
          // still unset. Early wakeups, or a run that ended before the wait began, do not set the
          // event.
          if (!changed_.wait_for(hold, kRunLimit, [this] { return done_; })) {
            fired_ = true;
            stop.Set();
          }
        }) {}
  ~Watchdog() {
    {
      // The lock must be released before the join, since the thread needs it to return from its
      // wait. Joining here also means the stop event is not touched once the watchdog is gone.
      const std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool Fired() {
    const std::lock_guard<std::mutex> hold(lock_);
    return fired_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// One notifier sends a datagram to each of 1,000 clients on loopback addresses (127.0.1.0 on),
// each with its own receiver on one port, at the default rate (BatchCount 100, BatchDelay 1000
// ms), each message sent as many times as the argument says. Reports the run's length, the
// datagrams, the pauses and how many clients received out of ComputerID order; fails when a
// client got other than its datagrams or the run passed 60 s.
void NotifyThousandClients(benchmark::State& state) {
  const auto repetitions = static_cast<std::size_t>(state.range(0));
  // One descriptor for each receiver, and 256 more for whatever else the process has open.
  const OpenFileLimit limit(kClients + 256);
  if (!limit.IsRaised() || !StartSocketSystem(0, 0, nullptr)) {
    state.SkipWithError("no room for 1,000 receivers, or no socket system");
    return;
  }
  // Not const, because mkdtemp replaces the XXXXXX in place.
  std::string folder = (std::filesystem::temp_directory_path() / "notifier-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  setenv("VYD_ROOT", folder.c_str(), 1);
  const std::vector<std::string> addresses = LoopbackAddresses(kClients);
  LoopbackReceivers receivers(addresses);
  FakeRegistrationList list;
  const std::vector<std::uint64_t> computerIDs = list.PutEach(5000, addresses);
  // The port is known only once the receivers exist, and both values are written before the
  // settings object is built.
  WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "UDPMessagePort",
                           std::to_string(receivers.Port()));
  WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                           "PingRepetitionCount", std::to_string(repetitions));
  const ClientRegisterSettings settings;
  std::atomic<int> pauses{0};
  FakeActionSiteMasthead masthead;
  ClientNotificationQueue queue(list, settings, masthead, &SendClientMessage,
                                [&pauses](const Event& stop, std::int64_t delay) {
                                  // Counts the pause, then really waits, so the measured time
                                  // includes the rate limit.
                                  ++pauses;
                                  ClientNotificationQueue::WaitOnStopEvent(stop, delay);
                                });
  double seconds = 0;
  bool stopped = false;
  for (auto _ : state) {
    Event stop;
    // Declared after the event, so it is destroyed, and its thread joined, before the event goes.
    const Watchdog watchdog(stop);
    const auto start = std::chrono::steady_clock::now();
    queue.AddForAll(computerIDs, MakeDownloadAvailableMessage(7));
    queue.Run(stop);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Kept in a variable because the event ends with this iteration.
    stopped = stop.Wait(0);
  }
  std::size_t datagrams = 0;
  std::size_t wrong = 0;
  std::size_t outOfOrder = 0;
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < kClients; ++i) {
    const std::vector<LoopbackReceivers::Datagram> received = receivers.ReadUntilMarker(i);
    datagrams += received.size();
    // A client with the wrong number of datagrams adds one here, and below each datagram whose
    // four bytes at offset 5 differ from those of the client's first adds another.
    wrong += received.size() == repetitions ? 0 : 1;
    for (const LoopbackReceivers::Datagram& datagram : received) {
      wrong += datagram.bytes.substr(5, 4) == received[0].bytes.substr(5, 4) ? 0 : 1;
    }
    if (!received.empty()) {
      // Compares each client only with the previous one that received something: first arrivals at
      // 10, 30, 20 and 25 count one, for the step from 30 to 20.
      outOfOrder += received[0].receivedNanoseconds < previous ? 1 : 0;
      previous = received[0].receivedNanoseconds;
    }
  }
  state.counters["run_seconds"] = seconds;
  state.counters["datagrams"] = static_cast<double>(datagrams);
  state.counters["pauses"] = pauses.load();
  state.counters["out_of_order"] = static_cast<double>(outOfOrder);
  state.counters["datagrams_per_second"] = static_cast<double>(datagrams) / seconds;
  std::filesystem::remove_all(folder);
  // Tested first, because a stopped run can also leave clients short of datagrams, and the time
  // limit is then the cause to report.
  if (stopped) {
    state.SkipWithError("the run passed 60 s and was stopped");
  } else if (wrong != 0) {
    state.SkipWithError("a client got other than its datagrams, one sequence number each");
  }
}
// One iteration only: the receivers are read after the loop, so a second run's datagrams would add
// to the first's and fail the count. Real time is used because the pauses take hardly any
// processor time.
BENCHMARK(NotifyThousandClients)
    ->Arg(1)
    ->Arg(3)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
