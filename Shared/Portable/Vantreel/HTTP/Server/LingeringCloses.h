#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

class SocketSelectSet;

// The connections the server closes while their client may still be sending, because it answered
// before it read the request's body (a 413 from the head, a 503 refusal, a 408, an error page),
// closed so that the client reads that answer: a socket closed with bytes unread, or that receives
// bytes after its close, sends a reset, and the client's kernel then drops the answer it had not
// read yet. So the sending side is shut down after the answer (the client reads it and then the
// end of the stream: AcceptedSocket::LingerOnClose), and what the client still sends is read
// and dropped until it closes its side, for at most kLingerTime and kMostBytes; only then is the
// socket closed. A client that never stops sending is closed at either bound.
// Bounded: at most kMostConnections linger at once (each holds a descriptor, which the server's
// open-file limit counts); one more ends the one lingering longest first (closed as it is). They
// hold no place of the server's connection table: the answer is out, and the place was given up.
// Time: readings of the monotonic clock passed in by the caller. Threads: the pump only.
class LingeringCloses {
 public:
  static constexpr std::size_t kMostConnections = 128;
  static constexpr std::int64_t kLingerTime = 10'000'000;
  static constexpr std::uint64_t kMostBytes = 1'048'576;

  LingeringCloses() = default;
  LingeringCloses(const LingeringCloses&) = delete;
  LingeringCloses& operator=(const LingeringCloses&) = delete;

  // Takes a socket whose sending side was shut down, lingering from `now`; nothing for an empty
  // holder.
  void Add(HandleHolder socket, std::int64_t now);
  // Watches each socket for reading.
  void AddSockets(SocketSelectSet& sets) const;
  // Reads and drops what each readable socket brought (what is there, up to its bound), and closes
  // those whose client closed its side or failed, and those past kLingerTime or kMostBytes.
  void Service(const SocketSelectSet& sets, std::int64_t now);
  // The reading by which the earliest ends by its time; Clock::kNoDeadline for none.
  std::int64_t NextDeadline() const noexcept;
  std::size_t Count() const noexcept { return lingering_.size(); }

 private:
  struct Lingering {
    HandleHolder socket;
    std::int64_t until = 0;
    std::uint64_t dropped = 0;
  };
  // Reads and drops what is there; false when the socket is done (ended, failed, past its bytes).
  static bool Drop(Lingering& lingering) noexcept;

  // In the order they began, so that the first ends first by its time.
  std::vector<Lingering> lingering_;
};
