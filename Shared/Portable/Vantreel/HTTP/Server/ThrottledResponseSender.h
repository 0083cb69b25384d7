#pragma once
#include <cstdint>
#include <memory>

#include "Shared/Portable/Vantreel/Data/RecycledBlocks.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottleOptions.h"
#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncSocketWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledDataWriter.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

class HTTPServerConfiguration;

// One answer in progress on the service thread: a reader's bytes written to the request's
// connection one throttle allowance at a time, never blocking. ResponseSenderSet drives it in
// every cycle of the pump: ApplyRates, then IsDynamic and WantsToWrite decide whether its socket
// is watched for reading (the back channel) and writing; after the wait ReadBackChannel and
// WriteSome when the socket is ready, then CheckWriteTimeout.
// Pace: an answer that no rate limits (no server-wide or dynamic limit, no rate of its request)
// is unpaced: each write offers what the socket takes, up to kUnpacedBytes at a time (a whole turn
// at once on a plain connection), until the socket has no room, the answer is out or the turn's
// bytes went out (kTurnBytes, or kLoneTurnBytes for the only answer in progress on a plain
// connection, which fills its socket in one go as a rule); it goes on in the next cycle (at once
// while its socket has room, else once it is writable again), so that however fast its client
// takes, it leaves every other ready connection its turn in each cycle. The only answer in
// progress whose file fills its socket widens the connection's send buffer
// (AcceptedSocket::WidenSendBuffer): a wake-up for room costs the pump about as much core time
// as a third of a MB of the stream, and a buffer twice as large needs half as many. The buffer
// goes back to its size when the answer ends on a kept connection. Any other
// answer is paced by its throttle, one allowance per cycle (at most
// ThrottledDataWriter::kMaximumChunk).
// It finishes (Finish) when its reader is done after a write, or, for a dynamic sender, when the
// client has reported the arrival of every byte sent, or when the client made no progress for
// longer than "WriteTimeOut" (no byte went out, no least-rate window was kept), or when the client
// takes the answer below the least rate while bytes are left to write: in every window of
// kServerLeastRateWindow that the sender spends waiting for its client, the client must take
// kLeastBytesPerSecond for each second (LeastRateWindow.h), counted by what its kernel
// acknowledged (AcceptedSocket::BytesTaken), not by what the socket accepted, so that a reader
// whose buffers filled at a fast start is judged by what it takes now, and with what it took beyond
// the least rate carried into later windows (kServerAnswerCreditBytes), so that a reader whose
// kernel holds back its window while the application drains the buffer is not cut meanwhile: one
// that truly takes less ends once the windows have eaten what its buffers took. The time the
// throttle holds the sender counts for neither rule. The count the first window begins at is read
// only for an answer not done in the cycle it began (at the pump's first look, or once its first
// write left bytes), never for one that goes out at once: on a plain connection as the count then,
// less what the client took meanwhile of this answer (of which it took nothing before: the count
// never exceeds the bytes written before it, AcceptedSocket::BytesWritten), so that a fast start
// counts as it would have from the beginning; over TLS, whose records nothing here counts, as the
// answer begins. The least rate's cut is said once per client
// address (LeastRateLog.h, through the request record); the client keeps what the buffers held,
// since the connection closes gracefully. Finishing leaves the connection open for the next
// request only after a complete answer to a "GET" or "HEAD" without "Connection: close" and not
// HTTP/1.0 (whose client expects the close), with "UseKeepAlive" on, not told to close
// (CloseAfterwards), at most 64 KiB of a declared request body left unread, and, for a dynamic
// sender, every byte reported; any other end closes it. A kept connection skips the
// request's declared body: the part that came with the head leaves the record's body range, the
// rest is noted in the record (UnreadBodyBytes) for the next reading to skip. A complete answer
// that closes a connection whose client may still be sending (its head not complete, or its
// declared body not all read) closes it lingering (AcceptedSocket::LingerOnClose): the set takes
// the socket (TakeLingeringSocket) and reads what still comes (LingeringCloses.h), so that the
// client reads the answer instead of a reset. A sender destroyed before it finished (a failure of
// its connection or reader, a server that stops, an answer ended for another's place) closes the
// connection, so that no client reads the rest of an abandoned answer as the answer to its next
// request.
// Times are readings of the monotonic clock (Time/Clock.h) passed in by the caller.
// Ownership: shares the request record (its connection is written through), owns the reader;
// borrows the configuration, which must outlive it. Threads: the service thread only.
class ThrottledResponseSender : public RecycledObject<ThrottledResponseSender> {
 public:
  // The most back-channel bytes one ReadBackChannel takes.
  static constexpr std::size_t kBackChannelBytes = 1024;
  // A socket joins the write set this long before its next send time, so that the pump's wait
  // adds no delay of its own.
  static constexpr std::int64_t kWriteAhead = 15'000;
  // The most bytes an unpaced sender offers in one call (and so the most a TLS answer stages); on a
  // plain connection, whose file bodies go out by sendfile without staging, a whole turn.
  static constexpr std::uint32_t kUnpacedBytes = 65'536;
  // The most bytes an unpaced sender writes in one cycle.
  static constexpr std::uint32_t kTurnBytes = 1'048'576;
  // The most bytes the only answer in progress writes in one cycle: a socket's send buffer at most
  // as the kernel sizes it by default, so that a lone fast client's socket is filled at each
  // wake-up rather than topped up by a turn and a wait in turn.
  static constexpr std::uint32_t kLoneTurnBytes = 4 * 1'048'576;

  // Starts the throttle and the back channel at `now`, which also counts as the last progress.
  ThrottledResponseSender(SharingPtr<HTTPRequestParameters> request,
                          std::unique_ptr<AsyncDataReader> reader,
                          const HTTPServerConfiguration& configuration,
                          const DownloadThrottleOptions& throttle, std::int64_t now);
  // Closes the connection when the sender did not finish.
  ~ThrottledResponseSender();
  ThrottledResponseSender(const ThrottledResponseSender&) = delete;
  ThrottledResponseSender& operator=(const ThrottledResponseSender&) = delete;

  // "DynamicThrottleEnabled" is on and the request asked for dynamic throttling: the client
  // reports arrivals on the connection, and the sender reads them.
  bool IsDynamic() const noexcept;
  // This cycle's rates from the shares of the server's limits (ThrottledDataWriter::ApplyRates);
  // no rate makes the sender unpaced for the cycle.
  SenderRates ApplyRates(const ThrottleShares& shares);
  bool IsUnpaced() const noexcept { return unpaced_; }
  // No write was tried yet.
  bool IsNew() const noexcept { return new_; }
  // Whether the connection will stay open once the answer is complete, as the request and the
  // configuration decide it now (the answer's head says "Connection: close" otherwise).
  bool WillKeepConnection() const;
  // The same rule for a request that has no sender yet.
  static bool WouldKeepConnection(const HTTPRequestParameters& request,
                                  const HTTPServerConfiguration& configuration, bool close);
  // Closes the connection after the answer, whatever the request asks.
  void CloseAfterwards() noexcept { closeAfterwards_ = true; }
  // The reading of the monotonic clock by which the pump must look at the sender again: its next
  // send time (less kWriteAhead) while the throttle holds it back at `now`, else its write
  // time-out or the end of its least-rate window; Clock::kNoDeadline once finished.
  std::int64_t Deadline(std::int64_t now);
  // True when the throttle lets the next write happen within kWriteAhead and bytes are left: the
  // time until the next look counts against the least-rate window. While the throttle holds the
  // sender back it does not, and the last progress moves to `now`.
  bool WantsToWrite(std::int64_t now);
  // One allowance (unpaced, one turn: `alone`, the only answer in progress, as the class says)
  // offered to the connection; a dynamic sender whose last byte went out waits for the reports, any
  // other finishes. Raises the connection's and the reader's failures.
  void WriteSome(std::int64_t now, bool alone = false);
  // What the client sent (at most kBackChannelBytes) goes to the arrival reports; finishes once
  // the answer is out and every byte of it was reported. SocketClosedError when the client closed.
  void ReadBackChannel(std::int64_t now);
  // Finishes when the client made no progress for longer than the write time-out, or fell below
  // the least rate at the end of a window (said once per address).
  void CheckWriteTimeout(std::int64_t now);
  // Ends the throttle and the back channel, logs "Closing HTTP connection on " and the client's
  // address on "debug", and keeps or closes the connection (see above).
  void Finish();

  bool IsFinished() const noexcept { return finished_; }
  // The socket of a finished answer that closes lingering (see above), once; empty otherwise.
  HandleHolder TakeLingeringSocket() noexcept {
    return request_->Connection().TakeLingeringSocket();
  }
  // The request answered.
  const HTTPRequestParameters& Request() const noexcept { return *request_; }
  // The connection's socket; -1 once closed.
  int Socket() const noexcept { return request_->Connection().Socket(); }
  const IPAddress& ClientAddress() const noexcept { return request_->Connection().PeerAddress(); }
  // The key its client counts as in the server's per-address rules (AcceptedSocket::AddressKey).
  const ClientAddressKey& AddressKey() const noexcept {
    return request_->Connection().AddressKey();
  }
  const DownloadThrottleOptions& ThrottleOptions() const noexcept { return throttleOptions_; }
  std::uint64_t BytesSent() const noexcept { return bytesSent_; }
  ThrottledDataWriter& DataWriterForTest() noexcept { return throttle_; }
  AsyncDataReader& ReaderForTest() noexcept { return *reader_; }

 private:
  // Counts bytes that went out at `now`: progress.
  void NoteSent(std::uint64_t sent, std::int64_t now) noexcept;
  // Reads the client's count that the least-rate windows begin at, once (see above).
  void ReadStart() noexcept;
  // Counts the time since the last look against the least-rate window when the sender waited for
  // its client meanwhile.
  void Look(std::int64_t now) noexcept;
  // At the end of a least-rate window: a new one when the client took enough (progress), else the
  // line of the cut and Finish.
  void JudgeLeastRate(std::int64_t now);
  // The rule of keep-alive for the request and the way its answer ended.
  bool KeepsConnection();
  // Moves the record's body range past the declared body and notes what is still to come.
  void SkipRequestBody();
  // Declared request body bytes that did not come with the head.
  std::uint64_t BodyBytesOnSocket() const noexcept;
  // The client may still be sending when the connection closes after a complete answer.
  bool ClosesLingering() const;

  SharingPtr<HTTPRequestParameters> request_;
  std::unique_ptr<AsyncDataReader> reader_;
  AsyncSocketWriter writer_;
  const HTTPServerConfiguration& configuration_;
  DownloadThrottleOptions throttleOptions_;
  ThrottledDataWriter throttle_;
  std::uint64_t bytesSent_ = 0;
  std::int64_t lastProgress_;
  // The client's count of taken bytes when the answer began, once read (ReadStart).
  std::uint64_t takenAtStart_ = 0;
  // A plain connection's bytes written before the answer (AcceptedSocket::BytesWritten).
  std::uint64_t writtenAtStart_ = 0;
  bool startRead_ = false;
  LeastRateWindow rate_{kLeastBytesPerSecond, kServerLeastRateWindow, kServerAnswerCreditBytes};
  // The reading of the last look, and whether the sender has waited for its client since.
  std::int64_t lastLook_;
  bool waiting_ = false;
  bool finished_ = false;
  bool unpaced_ = false;
  bool new_ = true;
  bool closeAfterwards_ = false;
};
