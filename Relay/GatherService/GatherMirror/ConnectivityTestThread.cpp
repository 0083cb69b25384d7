/*
 * Repeats the connectivity test on its own thread until the owner's stop event or the destructor's
 * own event is set. Run has two loops: the outer one makes a test, the inner one waits until the
 * next is due and reads the settings again after every wait. Both events reach a running probe
 * through one interruptor and are also what the waits listen to, so either of them ends the thread
 * at any point.
 */
#include "Relay/GatherService/GatherMirror/ConnectivityTestThread.h"

#include <string>

#include "Relay/GatherService/GatherMirror/ConnectivityTest.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// A stop asked by either of two events.
class EitherEventInterruptor : public Interruptor {
 public:
  EitherEventInterruptor(const Event& first, const Event& second) noexcept
      : first_(first), second_(second) {}
  void CheckForStop() override {
    first_.CheckForStop();
    second_.CheckForStop();
  }

 private:
  EventInterruptor first_;
  EventInterruptor second_;
};

void LogFailure() {
  const std::string line =
      "Exception in CheckConnectivity test: " + DescribeCurrentException().Text().StdString();
  LogLine(kCriticalChannel, UText<UTF8>(line));
}

// The wait before the settings are read again when they could not be read.
constexpr Time kRecheckAfterFailure = 3'000'000;

}  // namespace

// The thread may enter Run before this constructor returns. It is therefore the last member, built
// after the references, the end event and the body that Run uses.
ConnectivityTestThread::ConnectivityTestThread(GatherOptionsManager& options,
                                               HTTPRequester& requester, const Event& stop)
    : options_(options),
      requester_(requester),
      stop_(stop),
      body_(std::make_unique<CallableFunction>([this] { Run(); })),
      thread_(*body_) {}

ConnectivityTestThread::~ConnectivityTestThread() {
  // Set before the join, which would otherwise wait for a loop that nobody told to end.
  end_.Set();
  thread_.Join();
}

void ConnectivityTestThread::Run() {
  NameCurrentThread("ConnectivityTest");
  EitherEventInterruptor interruptor(stop_, end_);
  Clock& clock = CurrentClock();
  for (;;) {
    // Stays false when the test throws, so the failure interval applies.
    bool connected = false;
    try {
      connected = TestParentConnectivity(options_, requester_, &interruptor);
    } catch (const std::exception&) {
      LogFailure();
    }
    // Taken after the test, so a slow probe does not shorten the pause that follows it.
    const std::int64_t tested = clock.MonotonicMicroseconds();
    for (;;) {
      // When the first setting cannot be read, interval 0 and a recheck of three seconds remain:
      // the loop waits and reads again instead of testing.
      Time interval = 0;
      Time recheck = kRecheckAfterFailure;
      try {
        interval = connected ? options_.GetConnectivitySuccessInterval()
                             : options_.GetConnectivityFailureInterval();
        recheck = options_.GetInactiveLoopDelay();
      } catch (const std::exception&) {
        LogFailure();
      }
      // With an interval of 60,000,000 and 20,000,000 microseconds gone since the test, 40,000,000
      // are left.
      const std::int64_t left =
          interval != 0 ? tested + interval - clock.MonotonicMicroseconds() : recheck;
      // An interval of 0 must not count as elapsed, or tests would follow each other without a
      // pause.
      if (interval != 0 && left <= 0) {
        break;
      }
      // Null means the time ran out. The settings are then read anew, so an interval that was
      // lengthened meanwhile is waited out to its new end.
      if (Event::WaitAny(stop_, end_, left) != nullptr) {
        return;
      }
    }
  }
}
