/*
 * Drives a TLS connection through accept, read, write and shutdown, and sorts each unfinished
 * result into waiting, closed by the peer or failed. Accept, read and write follow one pattern:
 * clear the error queue and errno, make a single libssl call, save errno, then let the shared
 * check decide. Progress is reported through the caller's byte ranges, so a read or write that has
 * to wait simply leaves its range unchanged.
 */
#include "Shared/Portable/Vantreel/OpenSSL/TLSConnections.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"

namespace {

// The outcome of one call whose result and errno were taken right after it: SSL_get_error's code
// when the caller is to go on (none, want read, want write); raises otherwise.
template <class Failure>
int CheckSSLResult(SSL* connection, int result, int savedErrno) {
  // SSL_get_error also looks at the calling thread's error queue, so it has to run on the thread
  // that made the call, with no other OpenSSL call in between.
  const int error = SSL_get_error(connection, result);
  switch (error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return error;
    case SSL_ERROR_ZERO_RETURN:
      throw SocketClosedError();
    case SSL_ERROR_SYSCALL:
      // An empty queue with errno still 0 means that the stream ended without a system error,
      // which counts as a closed peer. A nonzero errno is raised as a socket failure, and queued
      // reasons go with the call's own class.
      if (ERR_peek_error() == 0) {
        if (savedErrno == 0) {
          throw SocketClosedError();
        }
        RaiseSocketError(static_cast<std::uint32_t>(savedErrno));
      }
      throw Failure();
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The end of the stream is an ordinary close here, so its queued reason is removed before
        // it can colour a later call on this thread.
        ERR_clear_error();
        throw SocketClosedError();
      }
      throw Failure();
    default:
      throw Failure();
  }
}

// libssl takes lengths as int. A range of 3,000,000,000 bytes is offered as 2,147,483,647, and the
// rest waits for a later call.
int ClampedLength(std::size_t length) noexcept {
  return static_cast<int>(std::min<std::size_t>(length, INT_MAX));
}

}  // namespace

AutoSSL NewSSL(SSL_CTX* context) {
  AutoSSL connection(SSL_new(context));
  if (!connection) {
    throw SSL_new_Failed();
  }
  return connection;
}

void SetSSLSocket(SSL* connection, int socket) {
  if (SSL_set_fd(connection, socket) == 0) {
    throw SSL_set_fd_Failed();
  }
}

int SSLAccept(SSL* connection) {
  ERR_clear_error();
  // Without this reset, an errno left by an earlier call could make a plain end of stream look
  // like a socket error.
  errno = 0;
  const int result = SSL_accept(connection);
  const int savedErrno = errno;
  return result == 1 ? 0 : CheckSSLResult<SSL_accept_Failed>(connection, result, savedErrno);
}

void SSLRead(SSL* connection, MutableByteRange& room) {
  // A result of 0 is judged as no progress or failure below, so a full room is answered before
  // libssl is called.
  if (room.IsFull()) {
    return;
  }
  ERR_clear_error();
  errno = 0;
  const int result = SSL_read(connection, room.position, ClampedLength(room.Length()));
  const int savedErrno = errno;
  if (result > 0) {
    room.position += result;
    return;
  }
  // The returned code is dropped: the caller recognises waiting by the unchanged position, not by
  // which direction is awaited.
  CheckSSLResult<SSL_read_Failed>(connection, result, savedErrno);
}

// After a wait, libssl by default expects the retry to offer the same buffer and at least the same
// length, so the pending bytes should stay in place until they are taken.
void SSLWrite(SSL* connection, ConstByteRange& pending) {
  if (pending.IsEmpty()) {
    return;
  }
  ERR_clear_error();
  errno = 0;
  const int result = SSL_write(connection, pending.begin, ClampedLength(pending.Length()));
  const int savedErrno = errno;
  if (result > 0) {
    pending.begin += result;
    return;
  }
  CheckSSLResult<SSL_write_Failed>(connection, result, savedErrno);
}

// Such bytes have already left the socket, so waiting for it to become readable could stall while
// data is at hand.
std::size_t SSLPendingBytes(const SSL* connection) noexcept {
  const int pending = SSL_pending(connection);
  return pending > 0 ? static_cast<std::size_t>(pending) : 0;
}

void SSLShutdown(SSL* connection) noexcept {
  ERR_clear_error();
  if (!SSL_in_init(connection)) {
    SSL_shutdown(connection);
  }
  ERR_clear_error();
}

AutoX509 SSLPeerCertificate(const SSL* connection) {
  return AutoX509(SSL_get1_peer_certificate(connection));
}

// On a server connection libssl leaves the peer's own certificate out of this chain;
// SSLPeerCertificate gives that one.
stack_st_X509* SSLPeerCertificateChain(const SSL* connection) noexcept {
  return SSL_get_peer_cert_chain(connection);
}
