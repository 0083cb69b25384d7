#pragma once
#include <cstdint>
#include <memory>

#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"

class UDPSocket;

// The parameters of a UDPSocket, set one by one and chained:
//   UDPSocketOptions().UseIPv4().UseDatagrams().SetTimeout(0).SetDualStack(true).Create()
// Defaults: AF_INET, a send and receive time-out of 30 s (0 or less: none), SOCK_STREAM with
// IPPROTO_TCP, dual stack wished, not opened before the first use, the unspecified IPv4 address
// with port 0. Threads: a plain value.
class UDPSocketOptions {
 public:
  UDPSocketOptions& UseIPv4() noexcept;
  UDPSocketOptions& SetTimeout(std::int64_t microseconds) noexcept;
  // SOCK_DGRAM with protocol 0.
  UDPSocketOptions& UseDatagrams() noexcept;
  UDPSocketOptions& SetDualStack(bool wish) noexcept;
  UDPSocketOptions& OpenAtConstruction(bool open) noexcept;
  std::unique_ptr<UDPSocket> Create() const;

  int Family() const noexcept { return family_; }
  std::int64_t Timeout() const noexcept { return timeout_; }
  int Type() const noexcept { return type_; }
  int Protocol() const noexcept { return protocol_; }
  bool DualStackWish() const noexcept { return dualStack_; }
  bool OpensAtConstruction() const noexcept { return openAtConstruction_; }
  const SocketAddress& Address() const noexcept { return address_; }

 private:
  int family_ = 2;  // AF_INET
  std::int64_t timeout_ = 30'000'000;
  int type_ = 1;      // SOCK_STREAM
  int protocol_ = 6;  // IPPROTO_TCP
  bool dualStack_ = true;
  bool openAtConstruction_ = false;
  SocketAddress address_;
};
