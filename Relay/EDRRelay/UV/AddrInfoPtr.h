#pragma once
#include <uv.h>

#include <memory>

// The owner of the address list that a name resolution (UV::GetAddrInfo) gave; released with
// uv_freeaddrinfo when not empty. Never raises. Threads: any.
namespace UV {

struct AddrInfoRelease {
  void operator()(addrinfo* list) const noexcept {
    if (list != nullptr) {
      uv_freeaddrinfo(list);
    }
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoRelease>;

}  // namespace UV
