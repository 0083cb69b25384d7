// Wake-on-LAN adapter texts of registration queries and of the parent's reply header: a text either
// reads as an adapter or raises one of the documented failures; a read adapter is written within
// 74 characters, and the written text reads back as the same MAC, address and flag and is written
// again unchanged. The "_" form reads any zone text after an IPv6 address; a zone that holds "/" or
// "_", separators of the "^" form it is written in, cannot read back, and is left out of the round
// trip.
#include <string_view>

#include "Relay/ClientRegister/Errors.h"
#include "Relay/ClientRegister/WakeOnLANAdapterInfo.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

#define ADAPTER_FAILURES                                                                 \
  NotAWakeOnLANAdapterInfo, NotAMACAddress, NotANumeral, NumeralTooLarge, NotAnIPSubnet, \
      SubnetPrefixLengthTooLarge, NotAnIPAddress

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  WakeOnLANAdapterInfo adapter;
  if (!FuzzExpecting<ADAPTER_FAILURES>([&] { adapter = WakeOnLANAdapterInfo::Parse(text); })) {
    return 0;
  }
  FUZZ_CHECK(size <= WakeOnLANAdapterInfo::kMaxTextBytes);
  const std::string_view zone = adapter.address.Zone().View();
  if (zone.find_first_of("/_") != std::string_view::npos) {
    return 0;
  }
  const ConstData<WakeOnLANAdapterInfo::kMaxTextBytes> written =
      WakeOnLANAdapterInfo::Format(adapter);
  const WakeOnLANAdapterInfo again = WakeOnLANAdapterInfo::Parse(written.Text());
  FUZZ_CHECK(again.macAddress == adapter.macAddress);
  FUZZ_CHECK(again.address == adapter.address);
  FUZZ_CHECK(again.isForwarder == adapter.isForwarder);
  FUZZ_CHECK(WakeOnLANAdapterInfo::Format(again).Text() == written.Text());
  return 0;
}
