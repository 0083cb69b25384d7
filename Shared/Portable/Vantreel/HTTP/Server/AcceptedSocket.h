#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

class HTTPServerConfiguration;

// One accepted TCP connection of the server: the non-blocking socket, its TLS state once the
// client speaks TLS, the peer's address (an IPv4-mapped peer as plain IPv4, no port) and what
// authorization learns once for the connection: the client-certificate state and whether the peer
// is the local agent. Whether the client speaks plain HTTP or TLS is decided by the first read:
// without a TLS context it is plain; in mixed mode (AllowSSLMixedMode at accept time) a first byte
// that begins a TLS record (0x16, or one with its high bit set: the old hello) is TLS and anything
// else plain, so that a malformed head is answered as one; otherwise it is TLS. The TLS handshake then goes on inside the reads. Read and Write never
// block and hide the difference.
// Ownership: owns the socket and the TLS connection, and holds a reference to the TLS context it
// was accepted with, so that the server may replace its context meanwhile. Moved from owner to
// owner (the request records of a keep-alive connection), never copied; a moved-from record is
// closed. Threads: one owner at a time (the pump, then a plug-in thread or a sender).
class AcceptedSocket {
 public:
  // Values of the client-certificate state.
  static constexpr std::int32_t kCertificateNotVerified = 0;
  static constexpr std::int32_t kCertificateVerified = 1;
  static constexpr std::int32_t kCertificateFailed = 2;

  // A closed record.
  AcceptedSocket() noexcept = default;
  // Takes the socket; `tlsContext` may be null (plain only).
  AcceptedSocket(HandleHolder socket, SSL_CTX* tlsContext, const IPAddress& peer,
                 const HTTPServerConfiguration& configuration) noexcept;
  AcceptedSocket(AcceptedSocket&& other) noexcept;
  // Closes this record first.
  AcceptedSocket& operator=(AcceptedSocket&& other) noexcept;
  ~AcceptedSocket() { Close(); }

  // Reads what is there into the room, advancing its position, and answers the count: 0 when
  // nothing has arrived yet, the protocol is still undecided or the TLS record is incomplete (the
  // handshake included). Raises SocketClosedError when the peer has closed (before the first byte
  // in mixed mode, at the end of a plain stream, after a TLS close-notify), SSL_accept_Failed and
  // SSL_read_Failed for TLS failures, and the socket failures (Platform/Errors.h).
  std::size_t Read(MutableByteRange& room);
  // Read, except that the end of a plain stream answers 0 and makes HasEnded true instead of
  // raising: the pump meets that end on every connection its client closes, and a raise there
  // costs more than the rest of the connection's reads. A TLS connection raises as Read does.
  std::size_t ReadUnlessEnded(MutableByteRange& room);
  // A plain read found the end of the stream: the peer sends nothing more, and nothing it sent is
  // left unread.
  bool HasEnded() const noexcept { return ended_; }
  // Writes what the socket takes now, advancing the range's begin, and answers the count (0 when
  // it has no room). Raises SSL_write_Failed and the socket failures. Does not decide the protocol.
  // With `more`, a plain connection sends with MSG_MORE: the kernel holds a short tail until the
  // next send (SendFile at once after it), so that head and body leave in one segment; the caller
  // must send again in the same turn, or close.
  std::size_t Write(ConstByteRange& pending, bool more = false);
  // Plain connections only: sends at most `count` bytes of the file from `offset` (sendfile) and
  // answers the count, 0 when the socket has no room, -1 when the file ends at `offset`. Raises
  // the socket failures (a client that went away: the process ignores SIGPIPE).
  std::int64_t SendFile(int descriptor, std::uint64_t offset, std::size_t count);
  // Plain connections only: lets the socket queue as much as the system lets a program ask for
  // (net.core.wmem_max, which the kernel doubles) where that is more than the kernel's own sizing
  // ever gives it (the last figure of net.ipv4.tcp_wmem), so that a stream that keeps the socket
  // full wakes its writer less often. Until NarrowSendBuffer: once widened, a second call does
  // nothing. Nothing where the system allows no more; a refusal leaves the kernel's sizing.
  // Raises nothing.
  void WidenSendBuffer();
  // Gives back what WidenSendBuffer took: the send buffer is set to the size it had before (the
  // kernel then keeps that size, as it no longer sizes a buffer a program set). Called when the
  // answer that widened it ends on a kept connection, so that what a connection may queue between
  // its answers is what the kernel gave it. Nothing when not widened. Raises nothing.
  void NarrowSendBuffer();
  // The bytes of the connection the client has taken so far: what its kernel acknowledged of
  // everything written to it (TLS records, earlier answers of the connection and all), not what
  // the socket's buffers still hold (SocketBytesAcknowledged). Only differences mean anything. 0
  // when the socket cannot tell (closed). Never raises.
  std::uint64_t BytesTaken() const noexcept;
  // The bytes a plain connection's socket took from Write and SendFile since the accept (sent or
  // still in its buffers): a count of the same bytes as BytesTaken's, kept without asking the
  // kernel, which BytesTaken never exceeds. 0 over TLS.
  std::uint64_t BytesWritten() const noexcept { return bytesWritten_; }
  // The TLS connection holds decoded bytes that a Read gives without the socket being readable.
  bool HasPendingTLSData() const noexcept;
  // The certificate the client sent; empty without TLS or without one.
  AutoX509 PeerCertificate() const;
  // The chain the client sent, borrowed from the connection; null without TLS.
  stack_st_X509* PeerCertificateChain() const noexcept;
  // Closes gracefully: a TLS connection sends close-notify, the socket's sending side is shut
  // down, whatever the client sent and nobody read is read and dropped (only what is there now),
  // then the socket is closed (or left to linger on, LingerOnClose), so that what was written
  // reaches the client and no reset cuts it off. After HasEnded nothing is left to drain and a
  // plain close ends the connection as gracefully, so that is all it does. A failure on the way is
  // only a "debug" line "Socket shutdown error: " with its message. A closed record does nothing.
  void Close() noexcept;
  // The client may still be sending what nobody will read (an answer given before its request's
  // body was read): the next Close shuts the sending side down as it does, but instead of closing
  // the socket leaves it for TakeLingeringSocket, so that the server reads and drops what still
  // comes before it closes it (LingeringCloses.h) and the client reads the answer instead of a
  // reset. The record is closed all the same (Socket -1, IsOpen false); a record destroyed before
  // the socket was taken closes it. Nothing after the peer's stream ended. Whoever owns the record
  // calls it, on its thread.
  void LingerOnClose() noexcept { lingerOnClose_ = true; }
  // The socket a Close left to linger on, once; empty otherwise.
  HandleHolder TakeLingeringSocket() noexcept { return std::move(lingering_); }
  // Gives the socket to a taker that goes on with the connection elsewhere (a tunnel): the record
  // is closed afterwards, and the socket is neither shut down nor drained. Plain connections only:
  // a TLS record, or a closed one, answers an empty holder and stays as it is.
  HandleHolder ReleaseSocket() noexcept;

  // What a newcomer the server has not read yet brought so far, looked at without reading it (at
  // most `room`'s length of it, peeked into `room`): nothing yet; part of a request on a stream
  // still open; its request on a stream still open (a head whole up to its blank line, or as many
  // bytes as the room holds, what an honest client sends at once; for TLS, a whole first record:
  // its hello), or its whole head alone when that declares a body none of which came yet
  // (AwaitsBody: a request that cannot be served before more comes); bytes, after which the
  // client closed its sending side; or the end alone (the client closed or reset the connection
  // before it sent anything). With an empty room any byte is a request. Never raises; a closed
  // record has nothing.
  enum class Arrival { kNothing, kPart, kRequest, kHeadBeforeBody, kBytesThenEnded, kEnded };
  Arrival PeekArrival(MutableByteRange room = MutableByteRange()) const noexcept;
  // PeekArrival's judgement of the first bytes a newcomer sent, `peeked` (not empty, at most
  // `roomBytes` of them): they hold its request when they fill the room; when the first is a TLS
  // handshake record's, when that record is whole; else when they hold a head up to its blank line
  // (LF or CR LF), the empty lines a head reader passes over before the request line not counted,
  // so that "\r\n\r\n" is no request. More bytes never make a request a part again.
  static bool HoldsRequest(std::string_view peeked, std::size_t roomBytes) noexcept;
  // Whether the first bytes a newcomer sent, `peeked`, are a whole plain head (as HoldsRequest
  // finds it) and nothing after it, whose fields declare a body: a "Content-Length" (any case, the
  // colon right after the name) whose value, between spaces or tabs, is decimal digits not all 0.
  // A head the head reader refuses (a "Transfer-Encoding" among them) is answered at once, so it
  // waits for nothing.
  static bool AwaitsBody(std::string_view peeked) noexcept;

  // The protocol was decided as TLS.
  bool IsTLS() const noexcept { return static_cast<bool>(connection_); }
  bool IsOpen() const noexcept { return !socket_.IsEmpty(); }
  // The socket for readiness waits; -1 when closed.
  int Socket() const noexcept { return socket_.Get(); }
  const IPAddress& PeerAddress() const noexcept { return peer_; }
  // The key of the peer's per-address rules (connection places, unfinished requests' memory,
  // thread shares, lingering closes), made once at the accept and moved with the connection: the
  // peer's address, or the one the server counts it as (SetAddressKey).
  const ClientAddressKey& AddressKey() const noexcept { return addressKey_; }
  // The server counts the peer as `key` (the relay's own machine as one host, ThisMachine.h); set
  // at the accept, before any rule looks at the key.
  void SetAddressKey(const ClientAddressKey& key) noexcept { addressKey_ = key; }
  // The peer is the relay's own machine, as the key set at the accept says
  // (ThisMachine::IsKeyOfThisMachine): the one reading that every road asks.
  bool IsThisMachine() const noexcept;
  // The hold of the connection's place in the server's table (HoldLedger), moved with the
  // connection; 0 outside a server.
  std::uint64_t PlaceHold() const noexcept { return placeHold_; }
  void SetPlaceHold(std::uint64_t hold) noexcept { placeHold_ = hold; }
  std::int32_t ClientCertificateState() const noexcept { return certificateState_; }
  void SetClientCertificateState(std::int32_t state) noexcept { certificateState_ = state; }
  // Whether the peer is the relay's own agent on this machine, once someone has asked; empty
  // before. The owner of the peer's socket does not change, so the answer holds for every request
  // of the connection. A remembered answer, not state of the connection: a const record keeps it.
  std::optional<bool> LocalAgent() const noexcept { return localAgent_; }
  void NoteLocalAgent(bool isAgent) const noexcept { localAgent_ = isAgent; }

 private:
  // Decides plain or TLS and starts the handshake; leaves the protocol undecided while a mixed
  // mode connection has sent nothing yet.
  void DetectProtocol();
  // The first steps of a graceful close of `socket` (this record's, moved out): the TLS
  // close-notify, then the sending side shut down; true when that was done and the peer may still
  // send (its stream did not end).
  bool ShutDownSending(HandleHolder& socket) noexcept;

  HandleHolder socket_;
  AutoSSL connection_;
  AutoSSL_CTX context_;
  IPAddress peer_;
  ClientAddressKey addressKey_;
  std::uint64_t placeHold_ = 0;
  std::uint64_t bytesWritten_ = 0;
  bool decided_ = false;
  bool mixedMode_ = false;
  bool ended_ = false;
  bool lingerOnClose_ = false;
  // The send buffer's size before WidenSendBuffer (as getsockopt gives it); 0 when not widened.
  int sendBufferBeforeWidening_ = 0;
  HandleHolder lingering_;
  std::int32_t certificateState_ = kCertificateNotVerified;
  mutable std::optional<bool> localAgent_;
};
