/*
 * Keeps the one record of whether the socket layer has started, how the last try ended and which
 * protocols the machine has. Start calls the attempt until it answers 0, the retries run out or
 * the stop test ends the wait, and then takes the census; the other methods read the record under
 * the same lock. The free functions at the end pass on to the single instance.
 */
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::int64_t kLongestWaitSliceMilliseconds = 250;

// Waits the interval in slices, asking the stop test before each; false when it asked to stop.
bool WaitUnlessStopped(std::int32_t intervalMilliseconds, const std::function<bool()>& stopTest) {
  Clock& clock = CurrentClock();
  // An interval of 600 ms is slept as 250, 250 and 100, with the stop test asked three times; 0 or
  // less returns true without asking.
  for (std::int64_t left = intervalMilliseconds; left > 0;) {
    if (stopTest && stopTest()) {
      return false;
    }
    const std::int64_t slice = std::min(left, kLongestWaitSliceMilliseconds);
    clock.Sleep(slice * kMicrosecondsPerMillisecond);
    left -= slice;
  }
  return true;
}

UText<UTF8> StatusName(SocketSystem::Status status) {
  switch (status) {
    case SocketSystem::Status::kSuccess:
      return "Success";
    case SocketSystem::Status::kWrongVersion:
      return "Wrong Version";
    case SocketSystem::Status::kError:
      return "Error";
    case SocketSystem::Status::kTimedOut:
      return "Timed Out";
    case SocketSystem::Status::kStopped:
      return "Stopped";
    default:
      return "Unknown";
  }
}

}  // namespace

std::int32_t StartSocketLayer() noexcept { return 0; }

SocketSystem& SocketSystem::Instance() {
  // Never deleted, so code that runs while the process exits can still use it.
  static SocketSystem* const system = new SocketSystem;
  return *system;
}

bool SocketSystem::Start(std::int32_t retries, std::int32_t intervalMilliseconds,
                         const std::function<bool()>& stopTest, SocketStartAttempt attempt,
                         SocketProtocolProbe probe) {
  // Held through the waits between attempts as well, so IsStarted on another thread blocks until
  // Start is done, and the stop test must not wait for such a thread. CountProtocols takes the
  // lock again, so it has to be re-entrant.
  const CriticalSectionLock hold(lock_);
  started_ = false;
  // retries counts the tries after the first: 2 allows three attempts.
  for (std::int32_t left = retries;; --left) {
    status_ = Status::kError;
    const std::int32_t code = attempt();
    if (code == 0) {
      ++startCount_;
      status_ = Status::kSuccess;
      started_ = true;
      break;
    }
    errorCode_ = code;
    if (left <= 0) {
      break;
    }
    if (!WaitUnlessStopped(intervalMilliseconds, stopTest)) {
      status_ = Status::kStopped;
      break;
    }
    status_ = Status::kTimedOut;
  }
  // The census is taken after a failed start too; IsDualStack still answers false then, as it also
  // needs started_.
  CountProtocols(probe);
  return started_;
}

void SocketSystem::CountProtocols(SocketProtocolProbe probe) {
  const CriticalSectionLock hold(lock_);
  census_ = probe();
  dualStack_ = census_.HasIPv4() && census_.HasIPv6();
}

bool SocketSystem::IsDualStack() const {
  const CriticalSectionLock hold(lock_);
  return started_ && dualStack_;
}

std::int32_t SocketSystem::ProtocolCount(int family, int protocol, int type) const {
  const CriticalSectionLock hold(lock_);
  return census_.ProtocolCount(family, protocol, type);
}

CopiedUString<UTF8> SocketSystem::StatusText() const {
  const CriticalSectionLock hold(lock_);
  // Empty text means started; otherwise it reads like "Stopped with error code 5".
  if (started_) {
    return CopiedUString<UTF8>();
  }
  return JoinText({StatusName(status_), " with error code ", FormatDecimal(errorCode_).Text()}, "");
}

bool SocketSystem::IsStarted() const {
  const CriticalSectionLock hold(lock_);
  return started_;
}

bool StartSocketSystem(std::int32_t retries, std::int32_t intervalMilliseconds,
                       const std::function<bool()>& stopTest, SocketStartAttempt attempt) {
  return SocketSystem::Instance().Start(retries, intervalMilliseconds, stopTest, attempt);
}

CopiedUString<UTF8> SocketSystemStatusText() { return SocketSystem::Instance().StatusText(); }

bool IsDualStack() { return SocketSystem::Instance().IsDualStack(); }
