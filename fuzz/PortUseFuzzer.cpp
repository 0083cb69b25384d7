// The system's tables of TCP sockets (/proc/net/tcp and tcp6), read for what holds a port the
// server could not listen on: any text reads without a failure, and the unspecified address, which
// meets every socket of the port, finds a use at least as weighty as any one address does. The
// input is two bytes of the port, then the table.
#include <cstdint>

#include "Shared/Portable/Vantreel/Platform/PortUse.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint16_t high = input.TakeByte();
  const std::uint16_t port = static_cast<std::uint16_t>(high << 8 | input.TakeByte());
  const PortUse any = ReadPortUse(input.Rest(), IPAddress("::"), port);
  for (const char* address : {"127.0.0.1", "::1", "2001:db8::7"}) {
    const PortUse one = ReadPortUse(input.Rest(), IPAddress(address), port);
    FUZZ_CHECK(WeightierPortUse(any, one) == any);
  }
  return 0;
}
