/*
 * Carries one client connection from its first bytes to its closing, over plain TCP or TLS. The
 * first read settles the protocol; from then on the presence of connection_ sends reads and writes
 * through TLS or straight to the socket. Before that, PeekArrival can judge what has arrived
 * without consuming it, so the protocol choice and the reads still see every byte. A return of 0
 * from a read or write mostly means "not now", and ended_ tells a plain peer's end apart from it.
 * Closing ends the sending side first, then either drains the socket or parks it in lingering_.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <fstream>
#include <string_view>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Holds/ThisMachine.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSConnections.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

namespace {

// The first byte of a TLS connection: a handshake record, or a hello in the old two-byte record
// form (its high bit set). Any other first byte is plain HTTP, which the head's reader answers
// however malformed ("get", an empty line before the request line).
bool BeginsTLS(char first) {
  // A "G" (0x47) has neither mark and is taken as plain HTTP, while 0x16 and 0x80 are both taken
  // as TLS.
  return first == 0x16 || (static_cast<unsigned char>(first) & 0x80) != 0;
}

// Bytes read and dropped at most when a connection closes, so that a client that keeps sending
// cannot hold the pump.
constexpr std::size_t kMostDrainedBytes = 256 * 1024;

void LogShutdownError() noexcept {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Socket shutdown error: " << DescribeCurrentException();
  }
}

// Reads and drops what has arrived, without waiting; the peer's end of the stream ends it too,
// without a raise: most connections that close have met it (a client that closed first).
void DropUnreadBytes(int socket) noexcept {
  char buffer[16 * 1024];
  std::size_t drained = 0;
  try {
    // The limit is tested before a read, so sixteen full buffers reach it exactly, and after short
    // reads the last one may pass it by less than one buffer.
    while (drained < kMostDrainedBytes) {
      ssize_t count = 0;
      do {
        // MSG_DONTWAIT keeps this call from waiting whatever mode the socket is in, which a
        // noexcept close path depends on.
        count = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
      } while (count < 0 && errno == EINTR);
      if (count == 0 || (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        return;
      }
      if (count < 0) {
        RaiseLastSocketError();
      }
      drained += static_cast<std::size_t>(count);
    }
  } catch (const std::exception&) {
    LogShutdownError();
  }
}

// What WidenSendBuffer asks for: net.core.wmem_max where the kernel's doubled grant of it is more
// than the largest send buffer its own sizing gives (the last figure of net.ipv4.tcp_wmem), else
// 0. Read once.
int WidestSendBufferAsked() {
  // A file that cannot be read leaves its figures at 0. With wmem_max 212992 and a last tcp_wmem
  // figure of 4194304, the doubled grant of 425984 is smaller and the result is 0; with wmem_max
  // 4194304 the grant is 8388608 and 4194304 is asked for. The INT_MAX / 2 bound keeps the doubled
  // figure within an int.
  static const int asked = [] {
    long most = 0;
    long least = 0;
    long first = 0;
    long sized = 0;
    std::ifstream("/proc/sys/net/core/wmem_max") >> most;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> least >> first >> sized;
    return most > 0 && most <= INT_MAX / 2 && 2 * most > sized ? static_cast<int>(most) : 0;
  }();
  return asked;
}

}  // namespace

AcceptedSocket::AcceptedSocket(HandleHolder socket, SSL_CTX* tlsContext, const IPAddress& peer,
                               const HTTPServerConfiguration& configuration) noexcept
    : socket_(std::move(socket)),
      context_(ShareTLSContext(tlsContext)),
      peer_(peer),
      addressKey_(ClientAddressKey::Of(peer)),
      mixedMode_(configuration.AllowSSLMixedMode) {}

// The flags and counts are copied and stay as they were in the source; just the holders are moved.
// A new member has to be added both here and in the assignment below.
AcceptedSocket::AcceptedSocket(AcceptedSocket&& other) noexcept
    : socket_(std::move(other.socket_)),
      connection_(std::move(other.connection_)),
      context_(std::move(other.context_)),
      peer_(other.peer_),
      addressKey_(other.addressKey_),
      placeHold_(other.placeHold_),
      bytesWritten_(other.bytesWritten_),
      decided_(other.decided_),
      mixedMode_(other.mixedMode_),
      ended_(other.ended_),
      lingerOnClose_(other.lingerOnClose_),
      sendBufferBeforeWidening_(other.sendBufferBeforeWidening_),
      lingering_(std::move(other.lingering_)),
      certificateState_(other.certificateState_),
      localAgent_(other.localAgent_) {}

AcceptedSocket& AcceptedSocket::operator=(AcceptedSocket&& other) noexcept {
  // Without this test a self-assignment would close the very connection it should keep.
  if (this != &other) {
    Close();
    socket_ = std::move(other.socket_);
    connection_ = std::move(other.connection_);
    context_ = std::move(other.context_);
    peer_ = other.peer_;
    addressKey_ = other.addressKey_;
    placeHold_ = other.placeHold_;
    bytesWritten_ = other.bytesWritten_;
    decided_ = other.decided_;
    mixedMode_ = other.mixedMode_;
    ended_ = other.ended_;
    lingerOnClose_ = other.lingerOnClose_;
    sendBufferBeforeWidening_ = other.sendBufferBeforeWidening_;
    lingering_ = std::move(other.lingering_);
    certificateState_ = other.certificateState_;
    localAgent_ = other.localAgent_;
  }
  return *this;
}

// Leaves decided_ false when mixed mode has no byte to judge yet, so the next read comes back
// here. Without a context the connection is plain at once; with one and no mixed mode it is TLS
// without a look at the bytes.
void AcceptedSocket::DetectProtocol() {
  if (!context_) {
    decided_ = true;
    return;
  }
  if (mixedMode_) {
    char first[2];
    MutableByteRange room(first, first + sizeof first);
    // The peek leaves the bytes queued, because the TLS handshake or the plain read that follows
    // must start from the first of them.
    if (SocketReceive(socket_.Get(), room, MSG_PEEK) == 0) {
      return;
    }
    if (!BeginsTLS(first[0])) {
      decided_ = true;
      return;
    }
  }
  connection_ = NewSSL(context_.Get());
  SetSSLSocket(connection_.Get(), socket_.Get());
  // Set before the handshake starts, so that a later read goes on with this connection_ even if
  // the handshake raises, and does not lay a second one over the same socket.
  decided_ = true;
  SSLAccept(connection_.Get());
}

AcceptedSocket::Arrival AcceptedSocket::PeekArrival(MutableByteRange room) const noexcept {
  pollfd ready{socket_.Get(), POLLIN | POLLRDHUP, 0};
  // The zero time-out makes this a pure question, and a failed poll counts as nothing having
  // arrived.
  if (RetryOnInterrupt([&] { return ::poll(&ready, 1, 0); }) <= 0 || ready.revents == 0) {
    return Arrival::kNothing;
  }
  char byte;
  // A full room still gets a one-byte peek, since an ended stream could not be told from a waiting
  // one otherwise. That one byte then fills its size of 1 and counts as a request.
  char* const into = room.IsFull() ? &byte : room.position;
  const std::size_t size = room.IsFull() ? 1 : room.Length();
  const ssize_t peeked =
      RetryOnInterrupt([&] { return ::recv(socket_.Get(), into, size, MSG_PEEK | MSG_DONTWAIT); });
  if (peeked <= 0) {
    // A peek of 0 bytes is the peer's end, and an error other than "would block" is reported as
    // the same.
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Arrival::kNothing
                                                                   : Arrival::kEnded;
  }
  // The hang-up is judged before the content, so a whole request followed by the peer's end is
  // reported as kBytesThenEnded and not as kRequest.
  if ((ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    return Arrival::kBytesThenEnded;
  }
  const std::string_view bytes(into, static_cast<std::size_t>(peeked));
  if (!HoldsRequest(bytes, size)) {
    return Arrival::kPart;
  }
  return AwaitsBody(bytes) ? Arrival::kHeadBeforeBody : Arrival::kRequest;
}

namespace {

// A field line (without its line end) that is a "Content-Length" declaring some bytes.
bool DeclaresBody(std::string_view field) noexcept {
  constexpr std::string_view kName = "content-length:";
  if (!TextStartsWithIgnoringCase(field, kName)) {
    return false;
  }
  std::string_view value = field.substr(kName.size());
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return false;
  }
  value = value.substr(first, value.find_last_not_of(" \t") + 1 - first);
  bool some = false;
  // The digits are judged without being converted, so a value of any length cannot overflow. "042"
  // declares a body, "0" and "00" do not, and "12, 12" fails at the comma.
  for (const char c : value) {
    if (c < '0' || c > '9') {
      return false;
    }
    some = some || c != '0';
  }
  return some;
}

}  // namespace

// True just when the peeked bytes stop exactly at the end of a head that declares a body. "POST /
// HTTP/1.1", "Content-Length: 5" and the blank line give true; one body byte more gives false, as
// does a head still missing its blank line.
bool AcceptedSocket::AwaitsBody(std::string_view peeked) noexcept {
  constexpr char kTLSHandshake = 0x16;
  if (!peeked.empty() && peeked[0] == kTLSHandshake) {
    return false;
  }
  // The head begins at its request line, as HoldsRequest reads it; its fields follow, a line each.
  const std::size_t start = peeked.find_first_not_of("\r\n");
  if (start == std::string_view::npos) {
    return false;
  }
  const std::string_view head = peeked.substr(start);
  bool declares = false;
  // The first line feed ends the request line, so the loop starts at the first field. Each turn
  // takes the text between two line feeds, which accepts lines ending in a bare line feed too.
  for (std::size_t end = head.find('\n'); end != std::string_view::npos;) {
    const std::size_t next = head.find('\n', end + 1);
    if (next == std::string_view::npos) {
      return false;
    }
    std::string_view field = head.substr(end + 1, next - end - 1);
    if (!field.empty() && field.back() == '\r') {
      field.remove_suffix(1);
    }
    if (field.empty()) {
      // The blank line: nothing of the body may have come.
      return declares && next + 1 == head.size();
    }
    declares = declares || DeclaresBody(field);
    end = next;
  }
  return false;
}

bool AcceptedSocket::HoldsRequest(std::string_view peeked, std::size_t roomBytes) noexcept {
  // A filled room counts as a request because waiting could not show more of it; a head larger
  // than the room would otherwise be waited for without end.
  if (peeked.size() >= roomBytes) {
    return true;
  }
  constexpr char kTLSHandshake = 0x16;
  if (!peeked.empty() && peeked[0] == kTLSHandshake) {
    // A TLS record starts with five bytes, of which the last two give the payload length, high
    // byte first. With 0x02 and 0x00 there the length is 512, so 517 bytes must have arrived. The
    // casts keep bytes of 0x80 and above from turning negative.
    return peeked.size() >= 5 &&
           peeked.size() >= 5 + (std::size_t{static_cast<std::uint8_t>(peeked[3])} << 8 |
                                 static_cast<std::uint8_t>(peeked[4]));
  }
  // The head begins at its request line: the empty lines before it are passed over.
  const std::size_t line = peeked.find_first_not_of("\r\n");
  if (line == std::string_view::npos) {
    return false;
  }
  const std::string_view head = peeked.substr(line);
  // The second pattern also finds the usual "\r\n\r\n", whose last three bytes it is, and both
  // allow mixed line ends.
  return head.find("\n\n") != std::string_view::npos ||
         head.find("\n\r\n") != std::string_view::npos;
}

std::size_t AcceptedSocket::Read(MutableByteRange& room) {
  const std::size_t count = ReadUnlessEnded(room);
  if (ended_) {
    throw SocketClosedError();
  }
  return count;
}

// A 0 can mean a full room, no bytes yet, a protocol still undecided or the peer's end; on a plain
// connection ended_ singles out the last. Read turns that flag into SocketClosedError, while
// callers of this method must look for it themselves.
std::size_t AcceptedSocket::ReadUnlessEnded(MutableByteRange& room) {
  if (room.IsFull()) {
    return 0;
  }
  if (!decided_) {
    DetectProtocol();
    if (!decided_) {
      return 0;
    }
  }
  if (connection_) {
    // SSLRead reports its progress by moving the room's position, so the count is the distance
    // moved.
    char* const start = room.position;
    SSLRead(connection_.Get(), room);
    return static_cast<std::size_t>(room.position - start);
  }
  const ssize_t received = RetryOnInterrupt(
      [&] { return ::recv(socket_.Get(), room.position, room.Length(), 0); });
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    RaiseLastSocketError();
  }
  if (received == 0) {
    ended_ = true;
    return 0;
  }
  room.position += received;
  return static_cast<std::size_t>(received);
}

// Takes what was sent off the front of the range and returns its size, so a caller repeats the
// call with the rest. The TLS branch ignores `more` and leaves bytesWritten_ alone, which
// therefore counts plain bytes.
std::size_t AcceptedSocket::Write(ConstByteRange& pending, bool more) {
  if (pending.IsEmpty()) {
    return 0;
  }
  if (connection_) {
    const char* const start = pending.begin;
    SSLWrite(connection_.Get(), pending);
    return static_cast<std::size_t>(pending.begin - start);
  }
  const std::size_t sent = SocketSend(socket_.Get(), pending, more ? MSG_MORE : 0);
  bytesWritten_ += sent;
  return sent;
}

// Hands file bytes straight to the socket, past connection_, so it suits plain connections alone.
// The offset travels in a local copy and the descriptor's own file position stays put, which lets
// one descriptor serve several sends.
std::int64_t AcceptedSocket::SendFile(int descriptor, std::uint64_t offset, std::size_t count) {
  if (count == 0) {
    return 0;
  }
  auto position = static_cast<off_t>(offset);
  const ssize_t sent =
      RetryOnInterrupt([&] { return ::sendfile(socket_.Get(), descriptor, &position, count); });
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    RaiseLastSocketError();
  }
  bytesWritten_ += static_cast<std::uint64_t>(sent);
  // sendfile gives 0 when the offset is at or past the file's end. The -1 sets that apart from
  // "would block", or a caller would retry a shortened file forever.
  return sent == 0 ? -1 : static_cast<std::int64_t>(sent);
}

// A size set by hand ends the kernel's own sizing for this socket, so it is done just when the
// fixed size can exceed what that sizing reaches. A nonzero sendBufferBeforeWidening_ marks a
// socket already widened.
void AcceptedSocket::WidenSendBuffer() {
  if (sendBufferBeforeWidening_ != 0 || connection_ || !IsOpen()) {
    return;
  }
  const int asked = WidestSendBufferAsked();
  int before = 0;
  socklen_t length = sizeof before;
  if (asked == 0 || ::getsockopt(socket_.Get(), SOL_SOCKET, SO_SNDBUF, &before, &length) != 0 ||
      before <= 0 || ::setsockopt(socket_.Get(), SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked) != 0) {
    return;
  }
  // Stored once the new size was accepted, so NarrowSendBuffer does not undo a change that failed.
  sendBufferBeforeWidening_ = before;
}

void AcceptedSocket::NarrowSendBuffer() {
  if (sendBufferBeforeWidening_ == 0 || !IsOpen()) {
    return;
  }
  // The kernel doubles what it is given, as it did for the size read before.
  const int asked = sendBufferBeforeWidening_ / 2;
  // Cleared so that the socket can be widened again later. A size of 87040 read before is asked
  // for as 43520, which the kernel doubles back to 87040.
  sendBufferBeforeWidening_ = 0;
  ::setsockopt(socket_.Get(), SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
}

// Counts what the peer has acknowledged, unlike bytesWritten_, which counts what the kernel
// accepted. A 0 can also mean that the figure was not available.
std::uint64_t AcceptedSocket::BytesTaken() const noexcept {
  return SocketBytesAcknowledged(socket_.Get()).value_or(0);
}

// Bytes already decrypted inside the TLS layer do not make the socket readable, so a caller that
// waits on poll alone could stall with data at hand.
bool AcceptedSocket::HasPendingTLSData() const noexcept {
  return connection_ && SSLPendingBytes(connection_.Get()) > 0;
}

AutoX509 AcceptedSocket::PeerCertificate() const {
  return connection_ ? SSLPeerCertificate(connection_.Get()) : AutoX509();
}

stack_st_X509* AcceptedSocket::PeerCertificateChain() const noexcept {
  return connection_ ? SSLPeerCertificateChain(connection_.Get()) : nullptr;
}

// A TLS connection gives an empty holder and keeps its socket, because the bare descriptor would
// be useless without the session state in connection_.
HandleHolder AcceptedSocket::ReleaseSocket() noexcept {
  if (connection_) {
    return HandleHolder();
  }
  context_.Reset();
  return std::move(socket_);
}

// Ends TLS first, while the socket can still send, and then the sending half. True means that the
// peer's bytes may still be coming and the caller has to deal with them; an empty socket, a peer
// that already ended or a failed shutdown gives false.
bool AcceptedSocket::ShutDownSending(HandleHolder& socket) noexcept {
  AutoSSL connection = std::move(connection_);
  const bool ended = std::exchange(ended_, false);
  if (connection) {
    SSLShutdown(connection.Get());
  }
  connection.Reset();
  if (socket.IsEmpty() || ended) {
    return false;
  }
  try {
    SocketShutdown(socket.Get(), SHUT_WR);
    return true;
  } catch (const std::exception&) {
    LogShutdownError();
  }
  return false;
}

void AcceptedSocket::Close() noexcept {
  // Taking the socket and the linger flag out first leaves a second Close with no socket to shut
  // down.
  HandleHolder socket = std::move(socket_);
  const bool linger = std::exchange(lingerOnClose_, false);
  if (ShutDownSending(socket)) {
    if (linger) {
      // The half-closed socket stays open here with its unread bytes, for the holder's later owner
      // to finish.
      lingering_ = std::move(socket);
      return;
    }
    // Closing a TCP socket with unread bytes sends a reset, which can destroy the end of an answer
    // that the client has not read yet.
    DropUnreadBytes(socket.Get());
  }
  CloseSocketQuietly(socket);
}

bool AcceptedSocket::IsThisMachine() const noexcept {
  // The key was made from the peer address at construction, so this can be asked after Close too.
  return ThisMachine::IsKeyOfThisMachine(addressKey_);
}
