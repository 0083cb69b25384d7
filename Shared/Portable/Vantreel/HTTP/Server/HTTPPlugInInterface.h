#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseWriter.h"
#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPHeaderInserter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

class HTTPServerConfiguration;

// How a plug-in handler sees one request: it reads the request body (the DataReader face), writes
// the response (ResponseReceiver, an HTTP/1.1 writer that puts "Strict-Transport-Security" after
// the status line, over the raw DataReceiver face; for an HTTP/1.0 client a body without a length
// goes out unchunked, ended by the close), and is stopped (the Interruptor face) when the
// server stops (HTTPPlugInAbortException) or when the client makes no progress for longer than
// the time-out (HTTPPlugInTimeoutException, 60 s unless SetTimeout says otherwise).
// The handler works the client's socket directly on its own thread, waiting on the socket and the
// service's stop event together (HTTPRequestParameters::StopEvent; a set event is the abort),
// while the pump leaves the connection alone.
// Body: the bytes that came with the head (the request record's body range) first, then the
// socket. Reads never go past the declared "Content-Length" (no "Content-Length": an empty body;
// heads with "Transfer-Encoding" never reach a plug-in): what follows on the connection is the
// next request, left in the record's body range or on the socket for the pump.
// Progress: the construction, every read from the socket, every completed flush of the output
// buffer (also of an empty one) and every least-rate window of the answer that the client kept
// count; bytes taken from the record and partly written buffers do not. A wait lasts until the
// socket is ready or the time-out passes, and the time-out is tested when it ends with the socket
// not ready.
// Least rate (LeastRateWindow.h): a body that the socket brings must keep up
// kBodyLeastBytesPerSecond in every kServerLeastRateWindow that the handler spends waiting for it,
// or end within that window (said once per network, LeastRateLog.h); likewise the answer, at
// kLeastBytesPerSecond: in every window spent waiting for room to write, the client must
// take that many bytes or the output written so far, counted by what its kernel acknowledged
// (AcceptedSocket::BytesTaken), not by what the socket accepted, so that a client whose buffers
// filled at a fast start is judged by what it takes now, with what it took beyond the least rate
// carried into later windows (kServerAnswerCreditBytes) as for the server's own answers.
// Otherwise the read or flush raises HTTPPlugInTimeoutException (answered 408 while no answer
// began), however often a byte moves; an answer cut off so is said once per client address
// (LeastRateLog.h, through the request record).
// Only the time spent waiting for the client counts, so a handler that is slow itself never fails
// its client. So a request thread is held by a trickling client for one window, not for the
// time-out.
// Holds taken back: once a ledger ends the request (HTTPRequestParameters::HoldEnd), every read of
// the body raises the ledger's failure (HoldEnded, ThreadTakenBack, PlaceTakenBack, a resource's
// own), and a wait for body bytes ends at once to raise it; writes go on, so the handler answers
// as a refusal of that resource is answered. The connection then closes after the answer, and an
// answer begun after the end says "Connection: close" (RequiresClose), so that its client does not
// send its next request on a connection about to close.
// End of the request (the destructor): the buffered output is flushed and the unread rest of the
// body drained, at most kMostDrainedBodyBytes of it and within kDrainTime in all, failures
// swallowed (a request that was taken back drains only what an answer that promised to keep the
// connection needs, so that its thread ends at once); then the connection is kept for the next
// request only when the request does not require the close (RequiresClose), the response was
// started and is complete
// (HTTPResponseWriter::IsComplete), everything was written and the whole body was read; otherwise
// it is closed; with some of the body unread, closed lingering (AcceptedSocket::LingerOnClose: the
// pump reads and drops what the client still sends, so that the answer reaches a client that sends
// its whole body before it reads). An interface destroyed by a failure of its handler before any
// byte of an answer went out leaves the connection open for HTTPPlugIn::RunRequest, which answers
// the failure and closes it (lingering likewise). A kept connection goes back to the pump once
// nobody else shares the request record.
// Ownership: shares the request record; borrows the stop flag and the configuration, which must
// outlive it. Threads: the request's thread only.
class HTTPPlugInInterface : public DataReader, public DataReceiver, public Interruptor {
 public:
  static constexpr std::int64_t kDefaultTimeout = 60'000'000;
  static constexpr std::size_t kOutputBufferBytes = 1024;
  // The longest wait for the socket of a request that has no stop event (outside a server).
  static constexpr std::int64_t kUnsignalledWait = 10'000;
  // The whole time the end of a request spends draining the body, however the client trickles it.
  static constexpr std::int64_t kDrainTime = 10'000'000;
  // The most body bytes the end of a request reads and drops to keep its connection; a client
  // that still has more to send is closed instead. A body refused from its head (a 503 or 413 to a
  // report of some hundred KB) is read to its end within this, so that a client that sends all of
  // it before it reads reads the answer instead of a reset; what a client can make a request read
  // for nothing stays bounded by this and kDrainTime, and by the body rate.
  static constexpr std::uint64_t kMostDrainedBodyBytes = 1'048'576;

  HTTPPlugInInterface(SharingPtr<HTTPRequestParameters> request, const std::atomic<bool>& stopped,
                      const HTTPServerConfiguration& configuration);
  // Finishes the exchange (see above); never raises.
  ~HTTPPlugInInterface() override;
  HTTPPlugInInterface(const HTTPPlugInInterface&) = delete;
  HTTPPlugInInterface& operator=(const HTTPPlugInInterface&) = delete;

  // Method, URL, headers and connection of the request.
  HTTPRequestParameters& RequestParameters() noexcept { return *request_; }
  const HTTPServerConfiguration& Configuration() const noexcept { return configuration_; }
  // Where handlers write their response (SendHTTPResponse, or Status, Header..., Body, End).
  HTTPResponseReceiver& ResponseReceiver();
  // CheckForStop, then the client's address.
  const IPAddress& ClientAddress();
  // The connection speaks TLS.
  bool IsTLS() const noexcept { return request_->Connection().IsTLS(); }
  // A status line was written: an error answer can no longer be sent.
  bool ResponseStarted() const noexcept { return writer_.IsStarted(); }
  // The connection closes after the answer, whatever the answer: "UseKeepAlive" is off, the
  // request is HTTP/1.0 (whose client reads its answer to the end of the stream) or says
  // "Connection: close" (any case), or a hold of the request was taken back. Every answer through
  // ResponseReceiver then says "Connection: close" on the line after its status line, and so does
  // a head that WriteHandlerResponseHead writes through this interface's HTTPClientWriter.
  bool RequiresClose() const noexcept { return requiresClose_ || request_->HoldEnd().IsEnded(); }
  // Replaces the no-progress time-out (microseconds); 0: none.
  void SetTimeout(std::int64_t timeoutMicroseconds) noexcept { timeout_ = timeoutMicroseconds; }
  // "({ip}){component}({url}){error}" on "debug", the URL's secret parameters masked.
  void LogRequestError(UText<UTF8> component, UText<UTF8> error);
  // Writes the output buffer out, waiting for the socket; counts as progress once done. Raises the
  // abort, the time-out (also for a client below the least rate) and the connection's failures
  // (SocketClosedError, SSL_write_Failed, ...).
  void FlushOutput();
  // Body bytes that the request declares and nobody has read yet.
  std::uint64_t BodyBytesLeft() const noexcept;
  // The largest body a handler may read into memory: the server's body size limit
  // (HTTPServerBodySizeLimit.h), read once as the request began, so that a change of the setting
  // takes effect at the next request. Handlers that collect a body ask this, not the setting.
  std::uint64_t BodyLimit() const noexcept { return bodyLimit_; }
  // Raises HTTPBodySizeLimitReached, before any byte is read, when the body left is longer than
  // the smaller of BodyLimit and the handler's own bound `handlerBound`.
  void RefuseBodyOver(std::uint64_t handlerBound) const;

  // DataReader: the body. Rewind does nothing; AtEnd (after CheckForStop) once the declared
  // length was read; ReadSome (after CheckForStop and the request's end by a take-back) gives the
  // record's bytes, then makes one attempt at the socket (see above), and may give nothing.
  void Rewind() override {}
  bool AtEnd() override;
  void ReadSome(MutableByteRange& range) override;

  // DataReceiver: raw response bytes, buffered; End flushes.
  void Begin() override {}
  void Write(const char* begin, const char* end) override;
  void End() override { FlushOutput(); }

  // Raises HTTPPlugInAbortException once the server is stopping.
  void CheckForStop() override;

 private:
  // Reads and drops what is left of the body, at most kMostDrainedBodyBytes within kDrainTime,
  // whatever the request's end signal says.
  void DrainBody();
  // Once a hold of the request was taken back (outside the drain): the connection closes after the
  // answer, which says so when it has not begun, and the end's failure is raised.
  void RaiseWhenTakenBack();
  // The connection closes after the answer; one not yet begun says so.
  void RequireClose();
  // Waits for the socket to be ready for the poll events until the time-out (and the drain's
  // deadline, and `until`) passes; true when it is. Raises HTTPPlugInAbortException when the stop
  // event is set, and, waiting to read, the failure of a hold taken back once the request ends.
  bool WaitForSocket(short events, std::int64_t until = Clock::kNoDeadline);
  // Waits for the socket within what is left of the rate window, counting the wait against it.
  bool WaitWithin(LeastRateWindow& window, short events);
  // Once the body's window was waited out: starts the next one when it brought the bytes it needs,
  // else raises the time-out while body bytes are left.
  void CheckBodyRate();
  // The same for the answer by what the client took, while buffered output is left; the cut is
  // said in the server's log first.
  void CheckAnswerRate();
  // The request leaves its connection open for the next one.
  bool KeepsConnection() const;
  // Raises the time-out when more than the time-out passed since the last progress.
  void CheckProgress();
  void NoteProgress();

  SharingPtr<HTTPRequestParameters> request_;
  const HTTPServerConfiguration& configuration_;
  const std::atomic<bool>& stopped_;
  std::int64_t lastProgress_;
  std::int64_t timeout_ = kDefaultTimeout;
  std::int64_t drainDeadline_ = Clock::kNoDeadline;
  char output_[kOutputBufferBytes];
  std::size_t outputStart_ = 0;
  std::size_t outputEnd_ = 0;
  HTTPResponseWriter writer_;
  HTTPHeaderMap extraHeaders_;
  HTTPHeaderInserter inserter_{writer_, extraHeaders_};
  bool requiresClose_;
  bool draining_ = false;
  const std::uint64_t bodyLength_;
  const std::uint64_t bodyLimit_;
  std::uint64_t bodyRead_ = 0;
  // The body's bytes that came from the socket, and the client's count of taken bytes when the
  // request began.
  std::uint64_t bodyFromSocket_ = 0;
  const std::uint64_t takenAtStart_;
  LeastRateWindow bodyRate_{kBodyLeastBytesPerSecond, kServerLeastRateWindow};
  LeastRateWindow answerRate_{kLeastBytesPerSecond, kServerLeastRateWindow,
                              kServerAnswerCreditBytes};
  // Exceptions in flight when the interface was made; more at its end mean a failing handler.
  const int uncaught_;
  bool wroteAny_ = false;
};
