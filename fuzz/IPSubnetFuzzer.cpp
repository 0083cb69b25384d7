// Subnets ("192.168.1.0/24") from settings: a text either reads as a subnet or raises one of the
// documented failures, and the text Format writes reads back as the same subnet.
#include <optional>

#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"
#include "fuzz/FuzzSupport.h"

#define SUBNET_FAILURES                                                                    \
  NotAnIPSubnet, NotANumeral, NumeralTooLarge, NotAnIPAddress, SubnetPrefixLengthTooLarge, \
      NonCanonicalSubnetAddress

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  std::optional<IPSubnet> subnet;
  if (!FuzzExpecting<SUBNET_FAILURES>([&] { subnet.emplace(text); })) {
    return 0;
  }
  FUZZ_CHECK(subnet->Address().IsValid());
  FUZZ_CHECK(subnet->Netmask() == subnet->Address().Netmask(subnet->PrefixLength()));
  const ConstData<68> written = IPSubnet::Format(*subnet);
  const IPSubnet again(written.Text());
  FUZZ_CHECK(again.Address().AddressBytes() == subnet->Address().AddressBytes());
  FUZZ_CHECK(again.Address().IsIPv6() == subnet->Address().IsIPv6());
  FUZZ_CHECK(again.PrefixLength() == subnet->PrefixLength());
  return 0;
}
