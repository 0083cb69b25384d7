#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "Shared/Portable/Vantreel/Data/IntrusiveList.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// A native socket address (sockaddr_in or sockaddr_in6) made from an IPAddress and a port, for
// bind, connect and sendto. An IPv4 address becomes IPv4-mapped (::ffff:a.b.c.d in a
// sockaddr_in6) when the caller wishes it and the socket system is dual stack (SocketSystem.h),
// so that a dual-stack socket can use it; the plain IPv4 form is kept beside it. An IPv6 zone
// becomes the scope id: decimal digits as they stand, else an interface name (if_nametoindex); a
// zone that is neither leaves the address not valid.
// The address may be kept in an IntrusiveList; a copy is in no list, and an address destroyed
// while listed unlinks itself. Threads: a plain value.
class SocketAddress : public IntrusiveListLinks {
 public:
  // The unspecified IPv4 address (0.0.0.0), port 0.
  SocketAddress() noexcept;
  // An address that is not valid gives a SocketAddress that is not valid (length 0), which every
  // socket call refuses.
  SocketAddress(const IPAddress& address, std::uint16_t port, bool mapToIPv6) noexcept;

  const sockaddr* Address() const noexcept { return &storage_.any; }
  socklen_t Length() const noexcept { return length_; }
  // AF_INET or AF_INET6 (also for a mapped address).
  int Family() const noexcept { return family_; }
  bool IsValid() const noexcept { return valid_; }
  // The address is ::ffff:a.b.c.d, made from an IPv4 address or given so.
  bool IsMapped() const noexcept { return mapped_; }
  // For a mapped address, the plain sockaddr_in of a.b.c.d with the port; zero otherwise.
  const sockaddr_in& IPv4Form() const noexcept { return ipv4Form_; }

 private:
  union Storage {
    sockaddr any;
    sockaddr_in ipv4;
    sockaddr_in6 ipv6;
  };

  Storage storage_{};
  sockaddr_in ipv4Form_{};
  socklen_t length_ = 0;
  bool valid_ = false;
  bool mapped_ = false;
  int family_ = AF_INET;
};
