/*
 * Keeps one descriptor in an atomic that opening and closing replace under the lock, while sends
 * read it without locking. A sender calls EnsureOpen with the destination's family and then
 * SendTo. Both leave their outcome in the one last error that all threads share, so another
 * thread's call may overwrite it before it is read. Open and CloseLocked expect the lock to be
 * held already.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/UDPSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

UDPSocket::UDPSocket(const UDPSocketOptions& options)
    : family_(options.Family()),
      timeout_(options.Timeout()),
      type_(options.Type()),
      protocol_(options.Protocol()),
      dualStackWish_(options.DualStackWish()),
      address_(options.Address()),
      lastError_(ENOTSOCK) {
  if (options.OpensAtConstruction()) {
    const CriticalSectionLock hold(lock_);
    Open();
  }
}

UDPSocket::~UDPSocket() { Close(false); }

void UDPSocket::Open() {
  CloseLocked(false);
  ++opens_;
  const bool dualStack = dualStackWish_ && IsDualStack();
  const int family = dualStack ? AF_INET6 : family_;
  HandleHolder socket = CreateSocket(family, timeout_, type_, protocol_, dualStackWish_);
  if (socket.IsEmpty()) {
    lastError_ = errno;
    return;
  }
  family_ = family;
  dualStackInEffect_ = dualStack;
  socket_ = socket.Release();
  lastError_ = 0;
}

bool UDPSocket::EnsureOpen(int family) {
  const CriticalSectionLock hold(lock_);
  lastError_ = ENOTSOCK;
  if (closedForGood_) {
    return socket_ >= 0;
  }
  // An open dual-stack socket also passes for AF_INET; a plain AF_INET socket asked for AF_INET6
  // is replaced.
  if (socket_ < 0 || (family_ != family && !dualStackInEffect_)) {
    CloseLocked(false);
    family_ = family;
    Open();
    return socket_ >= 0;
  }
  lastError_ = 0;
  return true;
}

ssize_t UDPSocket::SendTo(const void* data, std::size_t length, int flags,
                          const SocketAddress& destination) {
  lastError_ = ENOTSOCK;
  // Read once, so that the check and the send use the same number even when another thread closes
  // meanwhile.
  const int socket = socket_;
  if (socket < 0) {
    return -1;
  }
  const ssize_t sent = RetryOnInterrupt([&] {
    return ::sendto(socket, data, length, flags | MSG_NOSIGNAL, destination.Address(),
                    destination.Length());
  });
  lastError_ = sent < 0 ? errno : 0;
  return sent;
}

void UDPSocket::Close(bool forGood) {
  const CriticalSectionLock hold(lock_);
  CloseLocked(forGood);
}

void UDPSocket::CloseLocked(bool forGood) {
  lastError_ = ENOTSOCK;
  // The exchange takes the descriptor out before it is closed, so later sends find -1 and a second
  // close finds nothing to close.
  HandleHolder socket(socket_.exchange(-1));
  if (!socket.IsEmpty()) {
    ::shutdown(socket.Get(), SHUT_RDWR);
    lastError_ = static_cast<std::int32_t>(socket.Close());
  }
  // A later Close(false), or the one in the destructor, cannot clear the flag.
  if (!closedForGood_) {
    closedForGood_ = forGood;
  }
}
