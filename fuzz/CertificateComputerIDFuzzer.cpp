// The computer ID an authenticating relay reads from a client certificate's subject: the decimal
// number after "ComputerID:" in the first "name" attribute that begins with it. The first byte
// chooses the certificate: odd, a DER certificate of the rest (as a client sends it); even, a
// certificate whose subject is built from the rest, one attribute per line: its first byte picks
// the attribute ("name", common name or organization) and the string type, the other bytes are its
// value as they stand. The answer is checked against the value after the prefix (for a built
// subject, the value as the target put it there): the number of a run of digits that fits, else a
// failure (NotANumeral or NumeralTooLarge; the reader may call a long run of digits with
// trailing text too large).
#include <openssl/asn1.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "Relay/RelayHTTPServer.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr int kAttributes[] = {NID_name, NID_name, NID_commonName, NID_organizationName};
constexpr int kStringTypes[] = {V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_IA5STRING,
                                V_ASN1_BMPSTRING, V_ASN1_T61STRING};

// The number a value after the prefix must give: that of a run of digits that fits; none for
// anything else.
std::optional<std::uint64_t> Expected(std::optional<std::string_view> digits) {
  if (!digits || digits->empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : *digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// The computer ID, none when the reading raised one of its documented failures.
std::optional<std::uint64_t> ComputerIDOf(X509* certificate) {
  std::optional<std::uint64_t> id;
  FuzzExpecting<NotANumeral, NumeralTooLarge>(
      [&] { id = RelayHTTPServer::CertificateComputerID(certificate); });
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  FuzzInput input(data, size);
  if (input.TakeByte() % 2 == 1) {
    const std::string_view rest = input.Rest();
    FuzzExpecting<CreateX509Failed>([&] {
      const AutoX509 certificate = X509FromDER(UText<UTF8>(rest.data(), rest.data() + rest.size()));
      // Whatever the subject, the answer is the one its field gives.
      const CopiedUString<UTF8> field =
          FindSubjectNameField(certificate.Get(), kSubjectComputerIDPrefix);
      const UText<UTF8> text = field.Text();
      FUZZ_CHECK(ComputerIDOf(certificate.Get()) ==
                 Expected(std::string_view(text.begin(), text.Length())));
    });
    return 0;
  }
  const AutoX509 certificate(X509_new());
  FUZZ_CHECK(static_cast<bool>(certificate));
  X509_NAME* const subject = X509_get_subject_name(certificate.Get());
  std::optional<std::string_view> digits;
  while (!input.Rest().empty()) {
    const std::uint8_t choice = input.TakeByte();
    const std::string_view value = input.TakeUntil('\n');
    const int attribute = kAttributes[choice % std::size(kAttributes)];
    const int type = kStringTypes[(choice / std::size(kAttributes)) % std::size(kStringTypes)];
    if (X509_NAME_add_entry_by_NID(subject, attribute, type,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      return 0;
    }
    constexpr std::string_view kPrefix = "ComputerID:";
    if (attribute == NID_name && !digits && value.starts_with(kPrefix)) {
      digits = value.substr(kPrefix.size());
    }
  }
  FUZZ_CHECK(ComputerIDOf(certificate.Get()) == Expected(digits));
  return 0;
}
