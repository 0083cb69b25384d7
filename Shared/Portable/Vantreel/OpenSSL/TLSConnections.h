#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// One server-side TLS connection on an accepted socket, with every libssl result turned into an
// exception. The accept, read and write each start with an empty error queue of the calling thread
// and judge their result by SSL_get_error: done or waiting (want read, want write) return to the
// caller; a peer that ended the TLS session, with or without close_notify (OpenSSL 3 reports the
// latter as "unexpected eof while reading"), raises SocketClosedError; a system-call error with an
// empty queue raises the socket failure of its errno (Platform/SocketCalls.h); anything else raises
// the call's own class (SSL_accept_Failed, SSL_read_Failed, SSL_write_Failed) with the queued
// reasons. Threads: a connection belongs to one thread at a time (the server's pump).

// A connection of the context (SSL_new_Failed).
AutoSSL NewSSL(SSL_CTX* context);
// Binds the connection to the socket, which stays the caller's (SSL_set_fd_Failed).
void SetSSLSocket(SSL* connection, int socket);

// Advances the handshake: 0 when it is done, 2 when it continues once the socket is readable, 3
// once it is writable.
int SSLAccept(SSL* connection);
// Reads decrypted bytes into the room and advances its position by their count; when the socket
// has nothing yet the room is left as it was and the caller tries again once it is readable (or
// writable, during a renegotiation). An empty room reads nothing.
void SSLRead(SSL* connection, MutableByteRange& room);
// Writes pending bytes and advances the range's begin by the count taken; none taken leaves it as
// it was. An empty range writes nothing.
void SSLWrite(SSL* connection, ConstByteRange& pending);

// The decrypted bytes the connection holds that a read gives without the socket (SSL_pending).
std::size_t SSLPendingBytes(const SSL* connection) noexcept;
// Sends close_notify once (SSL_shutdown), without waiting for the peer's; a connection still in
// its handshake, or one that failed, sends nothing. Leaves the thread's error queue empty.
void SSLShutdown(SSL* connection) noexcept;
// The certificate the peer presented (another reference to it), or an empty holder.
AutoX509 SSLPeerCertificate(const SSL* connection);
// The chain the peer sent, borrowed from the connection and valid while it lives; null without
// one.
stack_st_X509* SSLPeerCertificateChain(const SSL* connection) noexcept;
