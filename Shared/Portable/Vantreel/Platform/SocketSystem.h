#pragma once
#include <cstdint>
#include <functional>

#include "Shared/Portable/Vantreel/Platform/SocketProtocols.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// One start attempt of the socket layer: 0 when the layer is usable, else an error code. The
// layer's own attempt (StartSocketLayer) always succeeds; tests give failing ones to the start.
using SocketStartAttempt = std::int32_t (*)();

// The layer's own start attempt: Linux's sockets need no start-up, so it answers 0.
std::int32_t StartSocketLayer() noexcept;

// The process-wide start of the socket layer, which the relay run sequence makes before anything
// else: attempts with waits between them until one succeeds, the retries run out or a stop is
// asked for, and the state the status text reports; then, whatever the result, the census of the
// machine's protocols (SocketProtocols.h) and the dual-stack decision (IPv4 and IPv6 both there).
// Waits read the process's clock (CurrentClock). Threads: Start runs on the service thread at
// start-up; the status may be read from any thread (one lock).
class SocketSystem {
 public:
  // How the last start went.
  enum class Status : std::int32_t {
    kNotStarted = 0,
    kSuccess = 1,
    kWrongVersion = 2,
    kError = 3,
    kTimedOut = 4,
    kStopped = 5,
  };

  static SocketSystem& Instance();

  // Up to `retries` + 1 calls of `attempt`. After each failed one but the last, waits
  // `intervalMilliseconds` in slices of at most 250 ms, calling the stop test before each slice:
  // when it answers true the start ends at once with the status Stopped. A failure keeps the
  // attempt's error code, and after the last attempt the status is Error. Then the census through
  // `probe`. Answers whether an attempt succeeded.
  bool Start(std::int32_t retries, std::int32_t intervalMilliseconds,
             const std::function<bool()>& stopTest, SocketStartAttempt attempt = &StartSocketLayer,
             SocketProtocolProbe probe = &CountSocketProtocols);
  // Empty after a successful start; else the status name ("Success", "Wrong Version", "Error",
  // "Timed Out", "Stopped", "Unknown" for any other), " with error code " and the code in decimal:
  // "Error with error code 111".
  CopiedUString<UTF8> StatusText() const;
  bool IsStarted() const;
  // Dual stack: started, with IPv4 and IPv6 in the census.
  bool IsDualStack() const;
  // SocketProtocolCensus::ProtocolCount of the last start's census (0 before any start).
  std::int32_t ProtocolCount(int family, int protocol, int type) const;
  // Takes the census again through the probe and decides dual stack anew (the start does it);
  // for a test that plays another machine, and gives the machine's census back after it.
  void CountProtocols(SocketProtocolProbe probe = &CountSocketProtocols);

 private:
  SocketSystem() = default;

  mutable Mutex lock_;
  Status status_ = Status::kNotStarted;
  std::int32_t errorCode_ = 0;
  std::int32_t startCount_ = 0;
  bool started_ = false;
  SocketProtocolCensus census_;
  bool dualStack_ = false;
};

// SocketSystem::Instance().Start with the machine's census; the relay asks for 24 retries 5000 ms
// apart, given up when IsStopRequested answers true.
bool StartSocketSystem(std::int32_t retries, std::int32_t intervalMilliseconds,
                       const std::function<bool()>& stopTest,
                       SocketStartAttempt attempt = &StartSocketLayer);
// SocketSystem::Instance().StatusText.
CopiedUString<UTF8> SocketSystemStatusText();
// SocketSystem::Instance().IsDualStack: false before the socket layer has started.
bool IsDualStack();
