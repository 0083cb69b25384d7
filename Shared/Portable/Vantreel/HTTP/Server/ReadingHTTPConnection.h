#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestHeadParser.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

class HTTPServerConfiguration;

// Reads the head of one HTTP request from one connection on the pump thread, without blocking,
// into a new request record (HTTPRequestParameters; the head is read as HTTPRequestHeadParser
// says, with MaxRequestLineLength as the line limit). Each read takes at most one buffer
// (HTTPRequestParameters::kBufferBytes) into the record's buffer; when the head ends inside a
// block, the record's body range holds the rest of that block (the start of the body, or a
// pipelined next request).
// Body: a head whose declared body did not come whole with it is read on, within the body's
// length, until the body's first block arrived (HTTPRequestParameters::kFirstBodyBlockBytes, or
// the whole body when shorter), into the record's own storage, grown as the bytes come; the
// record's body range holds what arrived so far. Only then is the request ready, so that a head
// alone, or a body that trickles, holds a place of the table but no thread of a plug-in. While it
// reads the body it must bring kLeastBytesPerSecond over every kServerLeastRateWindow
// (LeastRateWindow.h) instead of the head's read time-out.
// Outcome: IsDone once the request is ready (IsReady: the pump dispatches Request()), the
// connection was closed by the read time-out or the least rate, or a read raised; the pump then
// drops this object.
// Its record goes with it, closing the socket, unless the pump took a share of it (dispatch, or the
// error page that answers an HTTPRequestError). The socket stays open in every case: a record
// handed on is closed or kept for the next request by whoever answers it.
// Time: now is a reading of the monotonic clock (Time/Clock.h) that the pump passes in. A head not
// complete within ReadTimeOut of this object's construction (the accept, or the hand-back of a
// kept-alive connection) is closed, whether the client sends nothing or a byte now and then; so
// is a body whose first block falls below the least rate.
// Ownership: owns the record until it is shared; borrows the configuration, which must outlive it.
// Threads: the pump thread only.
class ReadingHTTPConnection {
 public:
  // A record around the connection. `carried` holds the bytes that came after the previous request
  // on this connection and that nobody read; the first kBufferBytes of them are copied to the start
  // of the new record's buffer (the rest is dropped) and wait for ConsumeCarriedData. `skip` counts
  // the bytes of the previous request's body still to come on the socket: they are read and
  // dropped before the head (within the same read time-out).
  ReadingHTTPConnection(AcceptedSocket connection, const HTTPServerConfiguration& configuration,
                        std::int64_t now, ConstByteRange carried = ConstByteRange(),
                        std::uint64_t skip = 0);
  ReadingHTTPConnection(const ReadingHTTPConnection&) = delete;
  ReadingHTTPConnection& operator=(const ReadingHTTPConnection&) = delete;

  // Carried bytes wait to be parsed.
  bool HasCarriedData() const noexcept { return !carried_.IsEmpty(); }
  // Parses the carried bytes as one block, without a socket read; none remain afterwards. A head
  // they complete gets its body range in the record's buffer as after a read. Raises as ReadSocket
  // does, except the socket failures.
  void ConsumeCarriedData();
  // Reads once from the socket and parses what arrived; on a TLS connection reads again while the
  // head is not complete and the TLS layer holds decoded bytes. The end of a plain stream leaves
  // this object done with HasPeerClosed, without a raise (the usual end of a kept connection).
  // Raises HTTPRequestError, the header size limit's ExceptionPL, RequiredValueWouldOverflow
  // (HTTPRequestHeadParser.h), and what AcceptedSocket::ReadUnlessEnded raises (SocketClosedError
  // when a TLS peer has closed, the TLS and socket failures). Every failure leaves this object
  // done.
  void ReadSocket();
  // Closes when the head is not complete and more than ReadTimeOut passed since construction, or
  // when the body's first block brought less than the least rate in a window that passed.
  void CheckReadTimeout(std::int64_t now);
  // The reading of the monotonic clock from which CheckReadTimeout closes.
  std::int64_t Deadline() const noexcept;
  // Gives up on the head: logs "Closing HTTP connection on " and the peer's address on "debug" and
  // is done. The socket closes with the record.
  void Close();

  bool IsDone() const noexcept { return done_; }
  // A plain read met the end of the stream: the client closed.
  bool HasPeerClosed() const noexcept { return request_->Connection().HasEnded(); }
  bool IsHeadComplete() const noexcept { return request_->IsHeadComplete(); }
  // The head is complete and so is the body's first block.
  bool IsReady() const noexcept { return IsHeadComplete() && !readingBody_; }
  // A request is under way on the connection: its head is complete and the body's first block is
  // being read, or the next request came with the previous one (carried bytes). Otherwise the
  // connection is silent or has begun a head.
  bool IsRequestUnderWay() const noexcept { return IsHeadComplete() || HasCarriedData(); }
  // Closed because the body's first block fell below the least rate: the pump answers 408.
  bool FellBehind() const noexcept { return fellBehind_; }
  // The socket to watch for reading; -1 once closed.
  int Socket() const noexcept { return request_->Connection().Socket(); }
  // The record; the pump copies the pointer to hand the request on.
  const SharingPtr<HTTPRequestParameters>& Request() const noexcept { return request_; }

 private:
  // Parses the first `count` bytes of the record's buffer as the next block.
  void ParseBlock(std::size_t count);
  // Once the head is complete: reads on for the body's first block when the head did not bring
  // it, from now; else the request is ready.
  void BeginBody(std::int64_t now);
  // Reads once into the body's first block.
  void ReadBody(AcceptedSocket& connection);

  SharingPtr<HTTPRequestParameters> request_;
  HTTPRequestHeadParser parser_;
  const HTTPServerConfiguration& configuration_;
  const std::int64_t started_;
  ConstByteRange carried_;
  std::uint64_t skip_;
  bool done_ = false;
  // While the body's first block is read: its length, and the least rate's window (its start,
  // and the bytes it brought).
  bool readingBody_ = false;
  bool fellBehind_ = false;
  std::size_t blockBytes_ = 0;
  std::int64_t windowStart_ = 0;
  std::uint64_t windowBytes_ = 0;
};
