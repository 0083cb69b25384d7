// IP addresses as peers, settings and clients report them. A text either reads as an address or
// raises NotAnIPAddress, and every text that Format writes for an address, in each of its forms
// that keep ':' and '%', reads back as that very address. The input is the text; its bytes also
// make an address directly (16 address bytes, the family and a zone), whose written forms must read
// back as well.
#include <array>
#include <string>

#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Every form that Format writes for the address reads back as the same address.
void CheckWrittenFormsReadBack(const IPAddress& address) {
  for (std::uint32_t form = 0; form <= 3; ++form) {
    for (const bool withZone : {false, true}) {
      const ConstData<60> text = IPAddress::Format(address, false, form, 0, withZone);
      const IPAddress again(text.Text());
      if (withZone || address.Zone().IsEmpty()) {
        FUZZ_CHECK(again == address);
      } else {
        FUZZ_CHECK(again.AddressBytes() == address.AddressBytes());
      }
      FUZZ_CHECK(IPAddress::Parse(text.Text()) == again);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  const IPAddress lenient = IPAddress::Parse(text);
  IPAddress address;
  const bool strict = FuzzExpecting<NotAnIPAddress>([&] { address = IPAddress(text); });
  // The lenient parser reads the empty text (up to a NUL) as the address "any".
  if (size == 0 || data[0] == 0) {
    FUZZ_CHECK(!strict && lenient == IPAddress(IPAddress::IPv4{{0, 0, 0, 0}}));
  } else {
    FUZZ_CHECK(strict == lenient.IsValid());
  }
  if (strict) {
    FUZZ_CHECK(address.IsValid() && address == lenient);
    CheckWrittenFormsReadBack(address);
  }

  FuzzInput input(data, size);
  std::array<std::uint16_t, 8> groups{};
  for (std::uint16_t& group : groups) {
    const std::uint8_t high = input.TakeByte();
    group = static_cast<std::uint16_t>(high << 8 | input.TakeByte());
  }
  const bool ipv6 = input.TakeByte() & 1;
  const auto byte = [&groups](std::size_t i) {
    return static_cast<std::uint8_t>(groups[i / 2] >> (i % 2 == 0 ? 8 : 0));
  };
  const IPAddress built = ipv6 ? IPAddress(IPAddress::IPv6{groups})
                               : IPAddress(IPAddress::IPv4{{byte(0), byte(1), byte(2), byte(3)}});
  CheckWrittenFormsReadBack(built);
  // A zone of any bytes but NUL (which ends an address text), as a socket address or a setting
  // gives it.
  const std::string_view zone = input.TakeUntil('\0');
  if (ipv6 && !zone.empty()) {
    const std::string zoned = IPAddress::Format(built).Text().StdString() + "%" + std::string(zone);
    const IPAddress address{UText<UTF8>(zoned)};
    FUZZ_CHECK(address.AddressBytes() == built.AddressBytes());
    FUZZ_CHECK(address.Zone().View() == zone.substr(0, IPAddress::kZoneBytes));
    CheckWrittenFormsReadBack(address);
  }
  return 0;
}
