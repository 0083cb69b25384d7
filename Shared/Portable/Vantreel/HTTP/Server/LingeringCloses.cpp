/*
 * Keeps half-closed sockets open while their clients finish sending, and discards what arrives. In
 * each pass AddSockets fills the set to wait on, NextDeadline bounds the wait, and Service then
 * reads the readiness from that set. Each entry of lingering_ owns one socket and one unit of
 * holds_, so an entry must go through End before it is erased, or its unit stays counted.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/LingeringCloses.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Platform/SocketSelectSet.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

void LingeringCloses::Add(HandleHolder socket, const ClientAddressKey& address, std::int64_t now) {
  if (socket.IsEmpty()) {
    return;
  }
  if (lingering_.size() >= kMostConnections && !MakeRoomFor(address, now)) {
    CloseSocketQuietly(socket);
    return;
  }
  const HoldLedger::HoldId hold = holds_.Open(address);
  holds_.AddFixed(hold, 1);
  // Appending with a constant linger time keeps the deadlines in order as long as `now` never goes
  // back; NextDeadline relies on this.
  lingering_.push_back(Lingering{std::move(socket), hold, now + kLingerTime, 0, now});
}

bool LingeringCloses::MakeRoomFor(const ClientAddressKey& address, std::int64_t now) {
  const auto quiet = std::min_element(
      lingering_.begin(), lingering_.end(),
      [](const Lingering& a, const Lingering& b) { return a.quietSince < b.quietSince; });
  // With `now` at 5,000,000, a socket quiet since 3,900,000 gives way, and one quiet since
  // 4,500,000 leaves the choice to the ledger.
  if (quiet != lingering_.end() && now - quiet->quietSince >= kQuietAfter) {
    End(*quiet);
    lingering_.erase(quiet);
    return true;
  }
  const HoldLedger::Plan plan =
      holds_.Judge(address, 1, kMostConnections, HoldLedger::Admission::kReplacingOwn);
  if (!plan.admitted) {
    return false;
  }
  for (const HoldLedger::HoldId victim : plan.victims) {
    const auto ended = std::find_if(lingering_.begin(), lingering_.end(),
                                    [&](const Lingering& l) { return l.hold == victim; });
    if (ended != lingering_.end()) {
      End(*ended);
      lingering_.erase(ended);
    }
  }
  // Counted afresh, so that the bound holds whatever victims the plan named.
  return lingering_.size() < kMostConnections;
}

void LingeringCloses::End(Lingering& lingering) noexcept {
  CloseSocketQuietly(lingering.socket);
  holds_.Close(lingering.hold);
}

void LingeringCloses::AddSockets(SocketSelectSet& sets) const {
  for (const Lingering& lingering : lingering_) {
    sets.AddRead(lingering.socket.Get());
  }
}

bool LingeringCloses::Drop(Lingering& lingering) noexcept {
  char buffer[16 * 1024];
  // The bound is tested before each read, so the total may pass kMostBytes by less than one
  // buffer. MSG_DONTWAIT keeps the pump from blocking once the socket is drained.
  while (lingering.dropped < kMostBytes) {
    const ssize_t count = RetryOnInterrupt(
        [&] { return ::recv(lingering.socket.Get(), buffer, sizeof buffer, MSG_DONTWAIT); });
    if (count < 0) {
      // Nothing more for now, or a failure (a reset: the client is gone).
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (count == 0) {
      return false;
    }
    lingering.dropped += static_cast<std::uint64_t>(count);
  }
  return false;
}

void LingeringCloses::Service(const SocketSelectSet& sets, std::int64_t now) {
  std::erase_if(lingering_, [&](Lingering& lingering) {
    const bool readable = sets.IsReadable(lingering.socket.Get());
    const std::uint64_t dropped = lingering.dropped;
    // A socket whose time is up is closed without another read, even if it is readable.
    const bool open = lingering.until > now && (!readable || Drop(lingering));
    // Only bytes count as activity; being readable at the end of the stream does not.
    if (lingering.dropped != dropped) {
      lingering.quietSince = now;
    }
    if (!open) {
      End(lingering);
    }
    return !open;
  });
}

std::int64_t LingeringCloses::NextDeadline() const noexcept {
  return lingering_.empty() ? Clock::kNoDeadline : lingering_.front().until;
}
