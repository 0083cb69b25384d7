#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LingeringCloses.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServedFileCache.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServedFilePath.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottleShares.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledResponseSender.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

class HTTPServerConfiguration;
class SocketSelectSet;
namespace WindowsPlatform {
class FileReadingPath;
}

// Every answer the server writes on its service thread (error pages and refusals, static and
// cached files, the answers of plug-ins that reply on that thread), queued as senders that the
// pump services between its waits, so that no thread ever blocks on a client's socket.
// Queueing (Send, ServeFile, ServeFileAt) writes nothing: in each cycle of its loop the pump calls
// AddSockets before it waits and ServiceWritable after, and each sender then writes at most one
// turn (a throttle allowance, or ThrottledResponseSender::kTurnBytes unpaced, kLoneTurnBytes for
// the only sender), so that a large answer to a fast client never holds up the others. The
// server-wide limits ("ThrottleKBPS", the dynamic limits) are divided evenly among the senders of
// the cycle, and a request's own rate among the senders of its throttle group. A sender that fails
// (its client closed, a write or read error) is logged on "debug" as "PumpSockets write error
// with client {address}: {error}", destroyed and its connection closed; the others of the cycle go
// on. Answers are complete or their connection closes; a kept connection is the pump's to take
// back once no sender holds its request. A complete answer that closes a connection whose client
// may still be sending (an answer given before the body was read) closes it lingering
// (LingeringCloses.h): the set reads and drops what the client still sends, within that class's
// bounds, before it closes the socket.
// Ownership: owns the senders (each shares its request); borrows the configuration, which must
// outlive the set. Destroying the set closes the connections of unfinished senders.
// Threads: the service thread only.
class ResponseSenderSet {
 public:
  static constexpr std::size_t kMostResolvedPaths = 256;
  static constexpr std::size_t kMostResolvedPathBytes = 512;

  explicit ResponseSenderSet(const HTTPServerConfiguration& configuration);
  ~ResponseSenderSet();
  ResponseSenderSet(const ResponseSenderSet&) = delete;
  ResponseSenderSet& operator=(const ResponseSenderSet&) = delete;

  // Queues the answer record for the request's connection: the head extras
  // (WriteFileResponseHead.h), the record's headers with "Strict-Transport-Security: max-age=
  // 31536000; includeSubDomains" added, "Content-Length" unless the record has one, the body. To a
  // HEAD every answer here (files included) goes without its body: the head is the GET's.
  // Throttled as the request's headers ask (ReadThrottleHeaders.h).
  // Said "Connection: close" and closed afterwards when the connection will not be kept
  // (ThrottledResponseSender::WillKeepConnection) or `close` asks it.
  void Send(const SharingPtr<HTTPRequestParameters>& request, const HTTPResponse& response,
            bool close = false);
  // Answers a GET (or HEAD) of a static file: the raw URL path is resolved below "ServerRootPath",
  // inside the published folders only (ResolveServedFilePath, with the character set of non-UTF-8
  // path segments, "utf-8" for the server's own answers), and the file found is opened by walking
  // from the server root (held open) in one call without following any symbolic link, then served
  // as ServeFileAt does. Refused paths, links and directories are answered with their error page
  // (400, 404); nothing outside the published trees is ever opened. Size and time come from the
  // open's fstat: one open and one fstat per served file, or one statx while the file served last
  // is kept open and its path still leads to it (ServedFileCache). A resolution with a character
  // set equivalent to UTF-8 looks at nothing on disk, so the set keeps those of the last paths
  // served (kMostResolvedPaths, each at most kMostResolvedPathBytes long; all go when it is full).
  void ServeFile(const SharingPtr<HTTPRequestParameters>& request, UText<UTF8> urlPath,
                 UText<UTF8> characterSet);
  // Answers with the file at a location that the caller resolved itself (the download cache),
  // unless it is missing (a link that leads nowhere included): then nothing is queued, the answer
  // is false, and the caller answers. Else true: 404 when it is a directory, 403 when it may not
  // be read, 500 (after "Error opening {location}: {error}" on "debug") for other failures to open
  // it; else the file, whole with 200 or one range with 206 (ResolveRangeRequest: a range past the
  // end answers 416 with "Content-Range: bytes */{size}", malformed ranges are ignored), announced
  // with its last write time, or the current time when that lies in the future.
  // The file is kept open between answers as ServeFile's are (ServedFileCache::OpenAt): one statx
  // per answer while its location still leads to it.
  bool ServeFileAt(const SharingPtr<HTTPRequestParameters>& request, const FileLocation& location);

  // Before the pump's wait: divides the limits among the senders, applies each one's rates, and
  // watches the sockets of dynamic senders for reading and of senders that want to write now (or
  // within ThrottledResponseSender::kWriteAhead) for writing, and the lingering closes for
  // reading. Reads the clock once.
  void AddSockets(SocketSelectSet& sets);
  // After the pump's wait, with the clock reading the pump took then: each sender in order reads
  // its back channel when its socket is readable, writes once when it is writable, checks its
  // write time-out, and leaves the set once finished or failed; then the lingering closes read
  // and end (LingeringCloses::Service), and the files kept open that went unused close
  // (ServedFileCache::CloseIdle).
  void ServiceWritable(const SocketSelectSet& sets, std::int64_t now);
  // After the pump queued answers: applies this cycle's rates to the senders that never wrote and
  // lets the unpaced ones write at once (failures as in ServiceWritable).
  void WriteNewSenders(std::int64_t now);
  // The earliest deadline of the senders (ThrottledResponseSender::Deadline), the lingering
  // closes and the kept files' idle close (ServedFileCache::NextIdleClose), so that a deleted
  // file's space is freed with no other request to wake the pump; Clock::kNoDeadline for none.
  std::int64_t NextDeadline(std::int64_t now);
  // Lingers on a socket of a client of `address` whose sending side was shut down after an answer
  // (a connection that a request thread closed so, AcceptedSocket::LingerOnClose), from `now`;
  // nothing for an empty one.
  void Linger(HandleHolder socket, const ClientAddressKey& address, std::int64_t now) {
    lingering_.Add(std::move(socket), address, now);
  }
  // Ends the answer under way to the request (its connection's place went to another client): its
  // sender is destroyed unfinished, which closes the connection. False when no sender answers it.
  bool EndAnswer(const HTTPRequestParameters& request) noexcept;

  // Destroys every sender, its answer unfinished, and closes its connection: a client whose answer
  // was cut short never gets another one on that connection, which the pump then never takes back.
  void AbandonAll() noexcept;

  // The share of a KB-per-second setting for each sender in the set now.
  std::uint64_t PerSenderShare(std::uint32_t kilobytesPerSecond) const noexcept;
  // The number of senders in each throttle group.
  ThrottleGroupCounts CountThrottleGroups() const;
  std::uint32_t Count() const noexcept { return static_cast<std::uint32_t>(senders_.size()); }
  // The connections closing lingering.
  std::size_t LingeringCount() const noexcept { return lingering_.Count(); }
  bool IsEmpty() const noexcept { return senders_.empty(); }
  // Queues a sender of any reader (one that fails on purpose), throttled as the request asks.
  void QueueReaderForTest(const SharingPtr<HTTPRequestParameters>& request,
                          std::unique_ptr<AsyncDataReader> reader);
  // How many path resolutions the set keeps (at most kMostResolvedPaths).
  std::size_t ResolvedPathCountForTest() const noexcept { return resolved_.size(); }
  // The senders in the order they were queued, for tests that look inside one.
  const std::list<std::unique_ptr<ThrottledResponseSender>>& SendersForTest() const noexcept {
    return senders_;
  }

 private:
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept {
      return std::hash<std::string_view>()(path);
    }
  };

  // ResolveServedFilePath below the server root, or the kept resolution of the path.
  const ServedFilePath& Resolve(UText<UTF8> urlPath, UText<UTF8> characterSet);
  // Opens the file through the opener; answers 404, 403 or 500 and gives null when it fails. With
  // `missing`, a missing file is not answered: *missing becomes true.
  template <class Opener>
  std::unique_ptr<WindowsPlatform::FileReadingPath> OpenFile(
      const SharingPtr<HTTPRequestParameters>& request, const FileLocation& location,
      Opener&& open, bool* missing = nullptr);
  // Queues the open file for the request (the range, the head, the sender).
  void QueueFile(const SharingPtr<HTTPRequestParameters>& request,
                 std::unique_ptr<WindowsPlatform::FileReadingPath> file);
  // The open server root, for opening served files in one call; -1 when it cannot be opened.
  int RootDescriptor();
  // Queues the sender; with `close` it closes the connection after the answer.
  void Append(const SharingPtr<HTTPRequestParameters>& request,
              std::unique_ptr<AsyncDataReader> reader, const DownloadThrottleOptions& throttle,
              bool close = false);
  // One sender's writes, reads and time-out check; false when it failed (logged) or finished and
  // must leave the set, its connection then lingering when it closes so.
  bool Service(ThrottledResponseSender& sender, bool readable, bool writable, std::int64_t now);

  const HTTPServerConfiguration& configuration_;
  HandleHolder root_;
  ServedFileCache files_;
  // The headers of every file answer, made once.
  HTTPResponse fileHeaders_;
  // By the raw URL path; and the last resolution that is not kept.
  std::unordered_map<std::string, ServedFilePath, PathHash, std::equal_to<>> resolved_;
  ServedFilePath resolvedOnce_;
  std::list<std::unique_ptr<ThrottledResponseSender>> senders_;
  LingeringCloses lingering_;
};
