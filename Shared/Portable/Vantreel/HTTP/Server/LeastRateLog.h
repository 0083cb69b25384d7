#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"
#include "Shared/Portable/Vantreel/Holds/NetworksSaid.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// Says in the log, once for each client address, that the server cut off an answer because its
// client took it below the least rate, and what the client took. The line, on "critical":
//   "Cut off the answer to {address}: it took {moved} bytes in {seconds} s, less than the least
//   rate of {rate} bytes per second ({taken} bytes of the answer in all)"
// with the window's figures (LeastRateWindow) and the bytes of the answer's connection the client
// took since the answer began. An address counts as its ClientAddressKey (an IPv6 /64 is one);
// the last kKeptAddresses said are remembered, the oldest forgotten first, so that a crowd of
// addresses cannot grow the memory, and a forgotten one is said again.
// And, once for each network (NetworksSaid.h: an IPv4 /24, an IPv6 /32), that a request's body
// fell below its least rate and was answered 408, whether the pump or a plug-in read it:
//   "Answered 408 to a body of {network}: it brought {moved} bytes in {seconds} s, less than the
//   least rate of {rate} bytes per second"
// (for the networks past those named: "... to bodies of other networks than the first 256 named").
// Ownership: the server owns one for all its answers and hands it on with each request record.
// Threads: any (the pump's senders and the request threads at once); the lock is held only to look
// up and change the memory, never while the line is written.
class LeastRateLog {
 public:
  static constexpr std::size_t kKeptAddresses = 1024;

  LeastRateLog() = default;
  LeastRateLog(const LeastRateLog&) = delete;
  LeastRateLog& operator=(const LeastRateLog&) = delete;

  // The answer to `peer` was cut off at the end of `window`, in which the client moved `moved`
  // bytes, `taken` in all. Never raises.
  void NoteAnswerCut(const IPAddress& peer, const LeastRateWindow& window, std::uint64_t moved,
                     std::uint64_t taken) noexcept;
  // A body of `peer` is answered 408: in the window, which is over, it brought `moved` bytes.
  // Never raises.
  void NoteBodyCut(const IPAddress& peer, const LeastRateWindow& window,
                   std::uint64_t moved) noexcept;

 private:
  SaidOnce<ClientAddressKey> said_{kKeptAddresses};
  NetworksSaid bodies_;
};
