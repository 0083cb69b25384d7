#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/RecycledBlocks.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestHeadParser.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

class ConnectionPlaces;
class HeadMemoryLedger;
class HTTPServerConfiguration;

// Reads the head of one HTTP request from one connection on the pump thread, without blocking,
// into a new request record (HTTPRequestParameters; the head is read as HTTPRequestHeadParser
// says, with MaxRequestLineLength as the line limit). A head's first read takes at most the
// record's own buffer (HTTPRequestParameters::kBufferBytes), where almost every head ends; a head
// that passed it is read on into the room its caller lends (the server's read buffer, as large as
// the kernel hands over at once), so that a head that came whole is read whole within one pass of
// its caller (ReadSocket answers whether more may wait). When the head ends inside a block, the
// record's body range holds the rest of that block (the start of the body, or a pipelined next
// request), kept in the record: in its buffer, or in the body's storage when longer.
// Body: an admitted head whose declared body did not come whole with it is read on, within the
// body's length, until the body's first block arrived (HTTPRequestParameters::kFirstBodyBlockBytes,
// or the whole body when shorter), into the record's own storage, grown as the bytes come; the
// record's body range holds what arrived so far. Only then is the request ready, so that a head
// alone, or a body that trickles, holds a place of the table but no thread of a plug-in. An
// HTTP/1.1 head that says "Expect: 100-continue" (any case) and sent nothing of its body is told
// "HTTP/1.1 100 Continue" first, so that its client sends the body. While it reads the body it
// must bring kBodyLeastBytesPerSecond over every kServerLeastRateWindow (a LeastRateWindow without
// credit, LeastRateWindow.h; its first window is the body's grace) instead of the head's read
// time-out: all the time since the admission is spent waiting for the client.
// Outcome: IsDone once the request is ready (IsReady: the pump dispatches Request()), let go, the
// connection was closed by the read time-out or the least rate, or a read raised; the pump then
// drops this object.
// Its record goes with it, closing the socket, unless the pump took a share of it (dispatch, or the
// error page that answers an HTTPRequestError). The socket stays open in every case: a record
// handed on is closed or kept for the next request by whoever answers it.
// Ownership: owns the record until it is shared; borrows the configuration and the ledgers, which
// must outlive it.
// Threads: the pump thread only.
class ReadingHTTPConnection : public RecycledObject<ReadingHTTPConnection> {
 public:
  // Time: now is a reading of the monotonic clock (Time/Clock.h) that the pump passes in. A
  // connection whose client sends nothing is closed ReadTimeOut after this object's construction
  // (the accept, or the hand-back of a kept-alive connection). A head under way (its first byte
  // came: of the head, or of the previous request's body that is skipped before it) has a deadline
  // of its own: kHeadTime after the pass that brought its first byte, a second more for each
  // kLeastBytesPerSecond bytes that came of it, but never later than kMostHeadTime after that pass
  // nor than the ReadTimeOut; a head not complete by then is closed and answered 408 by the pump
  // (IsHeadLate), whether its client sends nothing more or a byte now and then, so that no trickle
  // keeps a head under way for long. So is a body whose first block falls below the least rate
  // (FellBehind).
  static constexpr std::int64_t kHeadTime = 20'000'000;
  static constexpr std::int64_t kMostHeadTime = 30'000'000;
  // Contention: a head under way kStallGrace after its first byte, and a body read for kStallGrace
  // that brought less than kBodyLeastBytesPerSecond for each second since its admission, make the
  // least progress a request may make: they give way to a newcomer of a full table (GivesWayAt,
  // HTTPServer.h).
  static constexpr std::int64_t kStallGrace = 2'000'000;
  // Reads: the share of a request that a pass of the pump reads whatever its time (HTTPServer.h):
  // a head's first kReadShareBytes (what the kernel hands over at once), and its body's first
  // block whole, so that a request that came whole, a long head among them, is read whole in the
  // pass it came in.
  static constexpr std::size_t kReadShareBytes = 64 * 1024;

  // Holds: what the unfinished head and the body's first block take on the heap (HeldBytes) is
  // counted by the pump in its ledger of head memory (HeadMemoryLedger.h) under the hold kept here
  // (MemoryHold); the connection's place is a hold of the table's ledger (ConnectionPlaces.h). Both
  // are given back once, as this object goes, whichever way it leaves the reading connections, but
  // for the place of a request handed on into use (HandOn), which goes with its record.
  // The server's ledgers that the connection's place and memory are holds of; none outside a
  // server.
  struct Ledgers {
    ConnectionPlaces* places;
    HeadMemoryLedger* memory;
  };

  // A record around the connection. `carried` holds the bytes that came after the previous request
  // on this connection and that nobody read; they are copied into the new record (its buffer, or
  // the body's storage when longer) and wait for ConsumeCarriedData. `skip` counts the bytes of the
  // previous request's body still to come on the socket: they are read and dropped before the head
  // (within the same read time-out).
  ReadingHTTPConnection(AcceptedSocket connection, const HTTPServerConfiguration& configuration,
                        std::int64_t now, ConstByteRange carried = ConstByteRange(),
                        std::uint64_t skip = 0, Ledgers ledgers = Ledgers{nullptr, nullptr});
  ReadingHTTPConnection(const ReadingHTTPConnection&) = delete;
  ReadingHTTPConnection& operator=(const ReadingHTTPConnection&) = delete;
  // Gives back the connection's memory, and its place unless its request was handed on.
  ~ReadingHTTPConnection();

  // Carried bytes wait to be parsed.
  bool HasCarriedData() const noexcept { return !carried_.IsEmpty(); }
  // Parses the carried bytes as one block, without a socket read; none remain afterwards. A head
  // they complete gets its body range in the record's buffer as after a read. Raises as ReadSocket
  // does, except the socket failures.
  void ConsumeCarriedData();
  // Reads once from the socket and parses what arrived: a head's first bytes into the record's
  // buffer, a head past it into `room` (which holds nothing between calls; with an empty room the
  // record's buffer again), a body into its first block; on a TLS connection reads again while the
  // head is not complete (or its admitted body's first block) and the TLS layer holds decoded
  // bytes. Answers whether more may wait on the socket for the request: the read filled the room
  // it had (a TLS read brought bytes) and the head or the first block is not complete. Does
  // nothing while a complete head awaits admission. The end of a plain stream leaves this object
  // done with HasPeerClosed, without a raise (the usual end of a kept connection).
  // Raises HTTPRequestError, the header size limit's ExceptionPL, RequiredValueWouldOverflow
  // (HTTPRequestHeadParser.h), and what AcceptedSocket::ReadUnlessEnded raises (SocketClosedError
  // when a TLS peer has closed, the TLS and socket failures). Every failure leaves this object
  // done.
  bool ReadSocket(MutableByteRange room = MutableByteRange());
  // Closes a connection that sent nothing when more than ReadTimeOut passed since construction, a
  // head under way past its deadline (IsHeadLate), and a body whose first block brought less than
  // the least rate in a window that passed (FellBehind).
  void CheckReadTimeout(std::int64_t now);
  // The reading of the monotonic clock from which CheckReadTimeout closes; none while a head
  // awaits admission.
  std::int64_t Deadline() const noexcept;
  // Admission: a complete head waits (IsAwaitingAdmission) until the pump decides, from the head
  // alone and before it reads any byte of the body: it lets the request go (LetGo: taken elsewhere,
  // or refused for the length its body declares) or admits its body (AdmitBody).
  // The head is complete and the pump has not decided on it yet.
  bool IsAwaitingAdmission() const noexcept { return awaitingAdmission_ && !done_; }
  // Admits the awaiting head's body at `now` (see above): the request is ready at once when its
  // body came whole with its head (or it has none). Raises what writing "100 Continue" raises (the
  // connection's failures), and closes the connection of a client whose socket does not take that
  // line whole at once (it does not read what it is sent).
  void AdmitBody(std::int64_t now);
  // The awaiting request leaves without its body: whoever shares the record answers it. Done.
  void LetGo() noexcept { done_ = true; }
  // Gives up on the head: logs "Closing HTTP connection on " and the peer's address on "debug" and
  // is done. The socket closes with the record.
  void Close();

  bool IsDone() const noexcept { return done_; }
  // A plain read met the end of the stream: the client closed.
  bool HasPeerClosed() const noexcept { return request_->Connection().HasEnded(); }
  bool IsHeadComplete() const noexcept { return request_->IsHeadComplete(); }
  // The head is complete and so is the body's first block.
  bool IsReady() const noexcept {
    return IsHeadComplete() && done_ && !awaitingAdmission_ && !readingBody_;
  }
  // Nothing is under way on the connection: not a byte of a request came since the accept or the
  // hand-back of a kept connection (a TLS handshake may be under way), and no carried bytes wait.
  bool IsIdle() const noexcept { return !done_ && !begun_ && !HasCarriedData(); }
  // A head is under way: its first byte came, and it is not complete yet.
  bool IsReadingHead() const noexcept { return !done_ && begun_ && !IsHeadComplete(); }
  // The reading of the monotonic clock since which the connection has been silent: its
  // construction, or the last pass that found bytes on it (NoteActive).
  std::int64_t SilentSince() const noexcept { return silentSince_; }
  // The pass at `now` found the socket readable (bytes, a TLS handshake's among them) or carried
  // bytes wait: called before that pass reads, so that a head begun by what it reads began now.
  void NoteActive(std::int64_t now) noexcept {
    silentSince_ = now > silentSince_ ? now : silentSince_;
  }
  // The body's first block of an admitted head is being read, and how much of it arrived so far.
  bool IsReadingBody() const noexcept { return readingBody_ && !done_; }
  std::size_t BodyBytesArrived() const noexcept { return request_->bodyBlock_.size(); }
  // Closed because the body's first block fell below the least rate: the pump answers 408.
  bool FellBehind() const noexcept { return fellBehind_; }
  // Closed because the head under way was not complete by its deadline: the pump answers 408.
  bool IsHeadLate() const noexcept { return headLate_; }
  // The body's least rate as judged so far (for the line that says it fell behind).
  const LeastRateWindow& BodyRate() const noexcept { return bodyRate_; }
  // The reading of the monotonic clock from which the request under way gives way to a newcomer
  // of a full table (see above), as far as its bytes so far tell; Clock::kNoDeadline when nothing
  // is under way (an idle connection, a head awaiting admission) or the connection is done.
  std::int64_t GivesWayAt() const noexcept;
  // What of the request's share (kReadShareBytes) is still to read: the rest of the head's first
  // kReadShareBytes, or of the body's first block; 0 once a head passed it, or while nothing is
  // read (a head awaiting admission, the connection done).
  std::size_t ShareLeft() const noexcept;
  // What the unfinished request takes on the heap (HeapBlockBytes, Platform/HeapThresholds.h): the
  // head's line buffers, and what its record holds (RecordBytes).
  std::uint64_t HeldBytes() const noexcept;
  // What a request's record takes on the heap: its head's fields and target, and the body's
  // storage; what it holds while in use.
  static std::uint64_t RecordBytes(const HTTPRequestParameters& request) noexcept;
  // The request went into use with its place, which it gives back when it ends (the server's
  // in-use list); this object no longer gives it back as it goes.
  void HandOn() noexcept { handedOn_ = true; }
  // The pump's hold of head memory for this connection (0: none yet), and what it counts.
  std::uint64_t MemoryHold() const noexcept { return memoryHold_; }
  std::uint64_t ChargedBytes() const noexcept { return chargedBytes_; }
  void SetMemoryHold(std::uint64_t hold, std::uint64_t charged) noexcept {
    memoryHold_ = hold;
    chargedBytes_ = charged;
  }
  // The socket to watch for reading; -1 once closed.
  int Socket() const noexcept { return request_->Connection().Socket(); }
  // The record; the pump copies the pointer to hand the request on.
  const SharingPtr<HTTPRequestParameters>& Request() const noexcept { return request_; }

 private:
  // Parses the `count` bytes at `begin` as the next block; `lent` when they lie outside the record
  // (the caller's room), so that the rest after a head that ends in them is kept in the record.
  void ParseBlock(char* begin, std::size_t count, bool lent);
  // The bytes copied into the record: its buffer, or the body's storage when longer.
  ConstByteRange KeepInRecord(ConstByteRange bytes);
  // Tells a client that waits for it to send its body: false when its socket did not take the
  // line whole.
  bool SendContinue();
  // Reads once into the body's first block; answers whether the read filled the room it had.
  bool ReadBody(AcceptedSocket& connection);
  // When the ReadTimeOut ends the connection; when the head under way must be complete.
  std::int64_t ReadTimeOutDeadline() const noexcept;
  std::int64_t HeadDeadline() const noexcept;

  SharingPtr<HTTPRequestParameters> request_;
  HTTPRequestHeadParser parser_;
  const HTTPServerConfiguration& configuration_;
  const std::int64_t started_;
  std::int64_t silentSince_;
  ConstByteRange carried_;
  std::uint64_t skip_;
  // A byte of a request came: when (the pass that brought it), and how many came since.
  bool begun_ = false;
  std::int64_t headBegan_ = 0;
  std::uint64_t headBytes_ = 0;
  bool headLate_ = false;
  bool done_ = false;
  bool awaitingAdmission_ = false;
  // While the body's first block is read: its length, the least rate's window over the bytes of
  // the block that arrived, and the reading of the last look at it.
  bool readingBody_ = false;
  bool fellBehind_ = false;
  std::size_t blockBytes_ = 0;
  LeastRateWindow bodyRate_{kBodyLeastBytesPerSecond, kServerLeastRateWindow};
  std::int64_t bodyBegan_ = 0;
  std::int64_t lastLook_ = 0;
  std::uint64_t memoryHold_ = 0;
  std::uint64_t chargedBytes_ = 0;
  const Ledgers ledgers_;
  bool handedOn_ = false;
};
