// MAC addresses of wake-on-LAN targets: a text either reads as 48 bits or raises NotAMACAddress or
// NotANumeral, and the text written for the value reads back as the same value.
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/MACAddressText.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  std::uint64_t value = 0;
  if (!FuzzExpecting<NotAMACAddress, NotANumeral>([&] { value = ParseMACAddress(text); })) {
    return 0;
  }
  FUZZ_CHECK(value < (std::uint64_t{1} << 48));
  const ConstData<17> written = FormatMACAddress(value);
  FUZZ_CHECK(written.Length() == 17);
  FUZZ_CHECK(ParseMACAddress(written.Text()) == value);
  return 0;
}
