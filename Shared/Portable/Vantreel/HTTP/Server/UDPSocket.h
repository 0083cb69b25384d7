#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/Server/UDPSocketOptions.h"
#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// A socket that several threads share to send datagrams (the client notifier's). It opens lazily
// for the family of the destination, with the options' parameters (CreateSocket): as one AF_INET6
// dual-stack socket when the system is dual stack and that is wished, which then serves IPv4
// destinations as mapped addresses without reopening; otherwise it reopens whenever the family
// changes. Close(true) closes it for good: no later EnsureOpen reopens it, so senders on other
// threads stop at a shutdown. No operation raises: each starts the last error at ENOTSOCK and
// leaves 0 or the errno of what failed, and answers false or -1.
// Threads: any; opening, reopening and closing take the lock, SendTo does not (the caller calls
// EnsureOpen first), so a close on another thread may close the socket under a send, which then
// fails.
class UDPSocket {
 public:
  // Copies the options; opens at once when they ask.
  explicit UDPSocket(const UDPSocketOptions& options);
  // Closes (not for good).
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // True when a socket is open for the family (AF_INET, AF_INET6) afterwards: opens one when none
  // is, reopens one of the other family unless it is dual stack; after Close(true) only answers.
  bool EnsureOpen(int family);
  // One sendto(2) of the bytes to the destination; the count sent, or -1 (no socket open, or the
  // send failed).
  ssize_t SendTo(const void* data, std::size_t length, int flags, const SocketAddress& destination);
  // Shuts the socket down both ways and closes it; for good when asked (once for good, always).
  void Close(bool forGood);

  // The errno of the last operation, 0 when it succeeded, ENOTSOCK when there was no socket.
  std::int32_t LastError() const noexcept { return lastError_.load(); }
  // The options' address (a copy, in no list).
  const SocketAddress& Address() const noexcept { return address_; }
  // How many times a socket was opened (tried), for tests of reopening.
  std::uint32_t OpenCountForTest() const noexcept { return opens_.load(); }

 private:
  void Open();
  void CloseLocked(bool forGood);

  int family_;
  const std::int64_t timeout_;
  const int type_;
  const int protocol_;
  const bool dualStackWish_;
  bool dualStackInEffect_ = false;
  const SocketAddress address_;
  std::atomic<std::int32_t> lastError_;
  // -1 when closed; written under the lock, read by SendTo without it.
  std::atomic<int> socket_{-1};
  bool closedForGood_ = false;
  std::atomic<std::uint32_t> opens_{0};
  Mutex lock_;
};
