/*
 * Each setter changes its own part and returns the same object, so the last call for a part wins.
 * Create leaves the options unchanged, ready to make further sockets.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/UDPSocketOptions.h"

#include <sys/socket.h>

#include "Shared/Portable/Vantreel/HTTP/Server/UDPSocket.h"

UDPSocketOptions& UDPSocketOptions::UseIPv4() noexcept {
  family_ = AF_INET;
  return *this;
}

UDPSocketOptions& UDPSocketOptions::SetTimeout(std::int64_t microseconds) noexcept {
  timeout_ = microseconds;
  return *this;
}

UDPSocketOptions& UDPSocketOptions::UseDatagrams() noexcept {
  type_ = SOCK_DGRAM;
  // Protocol 0 lets the system pick the default for the type; the initial IPPROTO_TCP does not fit
  // SOCK_DGRAM.
  protocol_ = 0;
  return *this;
}

UDPSocketOptions& UDPSocketOptions::SetDualStack(bool wish) noexcept {
  dualStack_ = wish;
  return *this;
}

UDPSocketOptions& UDPSocketOptions::OpenAtConstruction(bool open) noexcept {
  openAtConstruction_ = open;
  return *this;
}

std::unique_ptr<UDPSocket> UDPSocketOptions::Create() const {
  return std::make_unique<UDPSocket>(*this);
}
