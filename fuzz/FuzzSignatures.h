#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7SignaturePolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/WriteSMIMESignedMessage.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/PKI/TestSignature.h"

// What the targets of signed content share: the test PKI's tree (made once per run, which starts
// OpenSSL), a policy that accepts every chain to its root over a revocation store of its own, so
// that inputs whose signature verifies reach the content's reader, and messages signed at run time.

struct FuzzOwnRevocationStore {
  RevocationStore ownRevocations;
};

class FuzzAcceptEveryChainPolicy : private FuzzOwnRevocationStore, public PKCS7SignaturePolicy {
 public:
  FuzzAcceptEveryChainPolicy() : PKCS7SignaturePolicy(ownRevocations) {
    AddTrustedCertificate(TestPKI::Instance().Root().certificate.Get());
    TolerateCertificateTimes();
  }

 protected:
  void AuthorizeChain(const SignerChain&) override {}
};

// The lines of a stream joined by CR LF, as a signature covers them.
class FuzzSignedBytes : public LineReceiver {
 public:
  void Begin(std::uint64_t) override { bytes.clear(); }
  void Text(UText<UTF8> piece) override { bytes += piece.StdString(); }
  void LineBreak(std::uint64_t, std::uint64_t) override { bytes += "\r\n"; }
  void End(std::uint64_t) override {}
  std::string bytes;
};

// The bytes with every line break (LF, CR, CR LF, LF CR) made CR LF: what a signed part's
// signature covers when the bytes are its content.
inline std::string FuzzCanonicalLines(const std::string& bytes) {
  FuzzSignedBytes lines;
  ConstDataReader reader(bytes);
  TransferLines(reader, lines);
  return lines.bytes;
}

// The entity signed by the test site under sha256, as an S/MIME message.
inline std::string FuzzSignedMessage(const std::string& entity) {
  const TestPKI& pki = TestPKI::Instance();
  const AutoPKCS7 signature = SignDetachedForTest(entity, {{pki.Site(), EVP_sha256()}},
                                                  {pki.Registrar().certificate.Get()});
  std::string message;
  StringReceiver output(message);
  WriteSMIMESignedMessage(output, entity, signature.Get(), HashAlgorithmSet(672));
  return message;
}
