// The parent's answer to the site-version questions: the value of "x-vyd-siteversion" or
// "x-vyd-rootserver-siteversion" (the input's first byte chooses, and the letter case of the name
// as sent) read by ReadSiteVersionHeader. Whatever the bytes: a version is read only from a
// non-empty run of decimal digits whose value fits 32 bits, and its decimal form is the value
// without leading zeros; everything else is one of the documented failures.
#include <string>
#include <string_view>

#include "Relay/GatherService/SiteGather/ParentSiteVersion.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const std::string_view value = input.Rest();
  const UText<UTF8> name = (choice & 1) != 0 ? "x-vyd-rootserver-siteversion" : "x-vyd-siteversion";
  const UText<UTF8> sent = (choice & 2) != 0 ? ((choice & 1) != 0 ? "X-VYD-RootServer-SiteVersion"
                                                                   : "X-Vyd-SiteVersion")
                                             : name;
  std::uint32_t version = 0;
  const bool read = FuzzExpecting<ExceptionPL, NotANumeral, NumeralTooLarge>([&] {
    HTTPHeaderMap headers;
    headers.Add(sent, UText<UTF8>(value.data(), value.data() + value.size()));
    version = ReadSiteVersionHeader(headers, name);
  });
  if (read) {
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(value.find_first_not_of("0123456789") == std::string_view::npos);
    const std::size_t first = value.find_first_not_of('0');
    const std::string_view digits = first == value.npos ? std::string_view("0") : value.substr(first);
    FUZZ_CHECK(std::to_string(version) == digits);
  }
  return 0;
}
