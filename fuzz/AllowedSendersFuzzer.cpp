// The "AllowedSenders" setting an administrator edits (ParseAllowedSenders): any text gives a list
// without raising; each subnet written out reads back as itself, and holds its own address.
#include <string>

#include "Relay/Notification/NotificationSenderCheck.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  std::vector<IPSubnet> subnets;
  FuzzExpecting<>([&] { subnets = ParseAllowedSenders(text); });
  for (const IPSubnet& subnet : subnets) {
    FUZZ_CHECK(IsAddressInSubnet(subnet.Address(), subnet));
    const std::string written = IPSubnet::Format(subnet).Text().StdString();
    const std::vector<IPSubnet> again = ParseAllowedSenders(UText<UTF8>(written));
    FUZZ_CHECK(again.size() == 1);
    FUZZ_CHECK(again[0].Address() == subnet.Address());
    FUZZ_CHECK(again[0].PrefixLength() == subnet.PrefixLength());
  }
  return 0;
}
