// ASN.1 times of certificates, CRLs and signing times (TimeFromASN1Time): the first byte chooses
// UTCTime, GeneralizedTime or another string type, the rest is the text. A time that reads is
// written again (ASN1TimeFromTime) into one that reads as the same instant.
#include <openssl/asn1.h>

#include <climits>
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/ASN1Times.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte() % 3;
  const int type = choice == 0   ? V_ASN1_UTCTIME
                   : choice == 1 ? V_ASN1_GENERALIZEDTIME
                                 : V_ASN1_OCTET_STRING;
  const std::string_view text = input.Rest();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return 0;
  }
  AutoASN1_UTCTIME time(ASN1_STRING_type_new(type));
  FUZZ_CHECK(time && ASN1_STRING_set(time.Get(), text.data(), static_cast<int>(text.size())) == 1);
  FuzzExpecting<InvalidASN1_TIME>([&] {
    const Time instant = static_cast<Time>(TimeFromASN1Time(time.Get()));
    const AutoASN1_UTCTIME again = ASN1TimeFromTime(instant);
    FUZZ_CHECK(static_cast<Time>(TimeFromASN1Time(again.Get())) == instant);
  });
  return 0;
}
