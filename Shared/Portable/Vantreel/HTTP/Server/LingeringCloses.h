#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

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
// open-file limit counts), shared by network as every resource of the server is: each is a unit of
// a ledger (HoldLedger.h) under its client's address, counted in its networks by prefix levels,
// from its start until it ends, however it ends. One more, when they are all taken, ends first the
// one whose client has sent nothing for longest, once that is kQuietAfter, whichever network holds
// it: a client that sends nothing more has its answer to read, and its close costs it nothing.
// Else it ends the one the ledger chooses (HoldLedger::Judge kReplacingOwn): the one lingering
// longest of the network holding most, while it would still hold strictly more than the
// newcomer's once that lingers, else the newcomer's own address's one lingering longest, else
// none: the newcomer is closed at once (its client may then meet a reset). So a crowd of early
// answers whose clients fall silent never ends the lingering close of a client still sending, one
// network's churn of early answers ends its own lingering closes, never another's that holds less,
// and only clients that go on sending, a network each, hold the lingering closes against a
// newcomer. They hold no place of the server's connection table: the answer is out, and the place
// was given up.
// Time: readings of the monotonic clock passed in by the caller. Threads: the pump only.
class LingeringCloses {
 public:
  static constexpr std::size_t kMostConnections = 128;
  static constexpr std::int64_t kLingerTime = 10'000'000;
  static constexpr std::uint64_t kMostBytes = 1'048'576;
  // A lingering close whose client sent nothing for this long gives way to any newcomer.
  static constexpr std::int64_t kQuietAfter = 1'000'000;

  LingeringCloses() = default;
  LingeringCloses(const LingeringCloses&) = delete;
  LingeringCloses& operator=(const LingeringCloses&) = delete;

  // Takes a socket of a client of `address` whose sending side was shut down, lingering from
  // `now`, as said above; nothing for an empty holder.
  void Add(HandleHolder socket, const ClientAddressKey& address, std::int64_t now);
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
    HoldLedger::HoldId hold = 0;
    std::int64_t until = 0;
    std::uint64_t dropped = 0;
    // Its start, or the last pass that found bytes from its client.
    std::int64_t quietSince = 0;
  };
  // Reads and drops what is there; false when the socket is done (ended, failed, past its bytes).
  static bool Drop(Lingering& lingering) noexcept;
  // Ends one lingering close for a newcomer of `address` at `now` while all are taken, as said
  // above; false when none may end for it.
  bool MakeRoomFor(const ClientAddressKey& address, std::int64_t now);
  // Closes the socket and gives its unit back.
  void End(Lingering& lingering) noexcept;

  HoldLedger holds_;
  // In the order they began, so that the first ends first by its time.
  std::vector<Lingering> lingering_;
};
