#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/RecycledBlocks.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/Holds/HoldEndSignal.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The method of a tunnel request.
inline constexpr UText<UTF8> kConnectMethod = "CONNECT";
// The method of a request answered as its GET would be, without the body.
inline constexpr UText<UTF8> kHeadMethod = "HEAD";

// The record of one HTTP request: the connection it came on, the method, the request target, the
// header fields, and the last block read from the connection, which holds the bytes that arrived
// after the head (the start of the body, or a pipelined next request).
//
// Life: a ReadingHTTPConnection creates it around an accepted or handed-back connection and fills
// it on the pump thread; once the head is complete (IsHeadComplete) the pump shares it through a
// SharingPtr with the plug-in thread or the response sender that answers it, and keeps a share in
// its in-use list. Whoever uses it last decides the connection's fate: it leaves the connection
// open for the next request (keep-alive) or closes it (Connection().Close(), socket -1). When only
// the pump's share is left (SharingPtr::IsUnique, an acquire load, so the pump sees every write of
// the last user) the pump takes an open connection out (TakeConnection) with the unread rest of
// Body() as the carried bytes of the next ReadingHTTPConnection, and drops the record.
// Ownership: owns the connection; destroying the record closes it unless it was taken out. Method,
// URL and headers do not change once the head is complete; the body range and the connection
// belong to the one user of the moment.
// Threads: one user at a time (the pump, then one plug-in thread or one sender, then the pump).
class Event;
class LeastRateLog;

class HTTPRequestParameters : public RecycledObject<HTTPRequestParameters> {
 public:
  // The size of the block buffer: the most one socket read of a head takes.
  static constexpr std::size_t kBufferBytes = 1024;
  // The first block of a body: what of it the pump reads before it hands the request on (the
  // whole body when shorter), so that a request holds a thread only once it brought that much.
  static constexpr std::size_t kFirstBodyBlockBytes = 64 * 1024;

  // A record around the connection, with nothing read yet.
  explicit HTTPRequestParameters(AcceptedSocket connection) noexcept;
  HTTPRequestParameters(const HTTPRequestParameters&) = delete;
  HTTPRequestParameters& operator=(const HTTPRequestParameters&) = delete;

  // The connection: peer address, TLS state and client-certificate state, reads and writes. Its
  // Socket() is -1 once it was closed or taken out.
  AcceptedSocket& Connection() noexcept { return connection_; }
  const AcceptedSocket& Connection() const noexcept { return connection_; }
  // Moves the connection out for the next request on it; the record's socket is -1 afterwards.
  AcceptedSocket TakeConnection() noexcept;

  // "GET", "HEAD", "POST", "PUT", "DELETE" or "CONNECT", exactly so (the server refuses every
  // other method); empty until the request line was read.
  UText<UTF8> Method() const noexcept { return method_; }
  // The request target exactly as received: path, query and all; possibly empty.
  UText<UTF8> URL() const noexcept { return url_.Text(); }
  // The target's path in its normal form (RequestTargetPath), read once as the request line was
  // read: what every road routes and serves by. None for a target without a path ("*", "h:443").
  std::optional<UText<UTF8>> TargetPath() const noexcept { return targetPath_; }
  // TargetPath(), or the empty text for a target without a path (which no plug-in is given).
  UText<UTF8> RoutedPath() const noexcept { return targetPath_.value_or(UText<UTF8>()); }
  // The request line's version is "HTTP/1.0" (the other is "HTTP/1.1"): a client that expects
  // the connection to close after the answer.
  bool IsHTTP10() const noexcept { return http10_; }
  // The header fields. Once the head is complete there is no "Transfer-Encoding" field, and every
  // "Content-Length" value is the same unsigned decimal that fits 64 bits, so
  // Headers().ContentLength() does not raise (0 without the field).
  const HTTPHeaderMap& Headers() const noexcept { return headers_; }
  // Headers().ContentLength(), and whether a "Connection" field lists "close" among its options
  // (any case, in any of the fields): both read once, as the head was read (0 and false before).
  std::uint64_t DeclaredBodyBytes() const noexcept { return declaredBody_; }
  bool AsksToClose() const noexcept { return asksToClose_; }

  // The blank line that ends the head was read; the body range exists from then on.
  bool IsHeadComplete() const noexcept { return headEnd_ != nullptr; }
  // The bytes that came after the head and that nobody has read yet: those of the block that
  // completed the head, inside this record's buffer (at most kBufferBytes), or, once the pump read
  // on for the body's first block, the body's bytes it read (its own storage, within the body's
  // declared length). The body reader takes bytes by moving begin forward; what is left when the
  // request ends is carried into the next request on the connection. Null and empty until the head
  // is complete.
  ConstByteRange& Body() noexcept { return body_; }
  ConstByteRange Body() const noexcept { return body_; }
  // The first byte after the head in the buffer (the body's first byte); null until the head is
  // complete.
  const char* HeadEnd() const noexcept { return headEnd_; }
  // The bytes of the head (request line to blank line) that the reader consumed, over every block
  // it took; 0 until the head is complete.
  std::size_t HeadBytes() const noexcept { return headBytes_; }

  // Set by the server when it hands the request on: the event that stops the service (request
  // threads wait on it beside their socket), the pump's wake-up (signalled by a request thread
  // once it let go of the record) and the log of answers cut off below the least rate. Null
  // outside a server.
  void SetServerEvents(const Event* stop, Event* wake, LeastRateLog* cuts = nullptr) noexcept {
    stopEvent_ = stop;
    pumpWake_ = wake;
    leastRateCuts_ = cuts;
  }
  const Event* StopEvent() const noexcept { return stopEvent_; }
  Event* PumpWake() const noexcept { return pumpWake_; }
  LeastRateLog* LeastRateCuts() const noexcept { return leastRateCuts_; }
  // Declared body bytes that an answer left unread on the socket of a kept connection: the next
  // reading of the connection skips them before its head.
  std::uint64_t UnreadBodyBytes() const noexcept { return unreadBody_; }
  void SetUnreadBodyBytes(std::uint64_t count) noexcept { unreadBody_ = count; }
  // The signal by which a ledger that took back one of the request's holds (its thread, its room
  // in a buffer) ends it: the handler's next read of the body raises the ledger's failure
  // (HTTPPlugInInterface). Any thread may end it.
  HoldEndSignal& HoldEnd() noexcept { return holdEnd_; }
  // The server's hold of the memory the record's head holds while the request is in use (0: none).
  std::uint64_t MemoryHold() const noexcept { return memoryHold_; }
  void SetMemoryHold(std::uint64_t hold) noexcept { memoryHold_ = hold; }

 private:
  friend class HTTPRequestHeadParser;
  friend class ReadingHTTPConnection;

  AcceptedSocket connection_;
  UText<UTF8> method_;
  CopiedUString<UTF8> url_;
  std::optional<UText<UTF8>> targetPath_;
  // The normal form of the path when it differs from the path as written in url_.
  std::string normalisedPath_;
  bool http10_ = false;
  HTTPHeaderMap headers_;
  std::uint64_t declaredBody_ = 0;
  bool asksToClose_ = false;
  char buffer_[kBufferBytes];
  // The body's first block as the pump reads it (ReadingHTTPConnection); empty for a body that
  // came whole with its head.
  std::vector<char> bodyBlock_;
  ConstByteRange body_;
  const char* headEnd_ = nullptr;
  std::size_t headBytes_ = 0;
  const Event* stopEvent_ = nullptr;
  Event* pumpWake_ = nullptr;
  LeastRateLog* leastRateCuts_ = nullptr;
  std::uint64_t unreadBody_ = 0;
  HoldEndSignal holdEnd_;
  std::uint64_t memoryHold_ = 0;
};
