// A CRL from a peer (inside a signature or "ComputersRevoked.crl") with its product extensions:
// the supporting certificates, the indirect revocation lists and the index built from them, and
// the merge into a store. The file reader's prefix decoding (X509CRLFromDER) and the whole-range
// one (CRLFromDER) see the same bytes; only their decoding failure may end an input.
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/IndirectRevocationIndex.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/ReadComputersRevokedCRL.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509CRLs.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Refuses every list it is asked about.
class RefusingPolicy : public IndirectRevocationPolicy {
 public:
  bool Check(X509*, X509_CRL*) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  const char* begin = reinterpret_cast<const char*>(data);
  const UText<UTF8> bytes(begin, begin + size);
  FuzzExpecting<ReadX509_CRLFailed>([&] { X509CRLFromDER(bytes); });
  FuzzExpecting<ReadX509_CRLFailed>([&] {
    const AutoX509_CRL crl = CRLFromDER(bytes);
    const AutoX509Stack supporting = CRLSupportingCertificates(crl.Get());
    std::size_t bodies = 0;
    int index = 0;
    for (AutoX509_CRL_INFO body = FirstIndirectRevocationList(crl.Get(), index); body;
         body = NextIndirectRevocationList(crl.Get(), index)) {
      ++bodies;
    }
    IndirectRevocationIndex lists;
    lists.Add(crl.Get());
    FUZZ_CHECK(lists.Count() == bodies);
    for (std::size_t i = 0; i < supporting.Count(); ++i) {
      RefusingPolicy policy;
      FUZZ_CHECK(!lists.Find(supporting.At(i), policy));
      CRLListsSerial(crl.Get(), X509_get0_serialNumber(supporting.At(i)));
    }
    const AutoAUTHORITY_KEYID authority = CRLAuthorityKeyIdentifier(crl.Get());
    FindCRLIssuer(crl.Get(), KeyIdentifierOf(authority.Get()), supporting.Get());
    FindCRLSigner(crl.Get(), supporting.Get());
    IsNewerCRL(crl.Get(), crl.Get());
    RevocationStore store;
    store.AddCRL(crl.Get(), supporting.Get());
    lists.Remove(crl.Get());
    FUZZ_CHECK(lists.Count() == 0);
  });
  return 0;
}
