#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7SignaturePolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignedMessageMaker.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/WriteSMIMESignedMessage.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/PKI/TestSignature.h"
#include "tests/fakes/ScratchDirectory.h"

// What the tests of signed content share.

// The signed entity of most tests.
inline const std::string kTestEntity = "Content-Type: text/plain\r\n\r\nhello";

// The lines of a stream, each followed by "\n"; "." at End.
class LineCollector : public LineReceiver {
 public:
  void Begin(std::uint64_t) override { text.clear(); }
  void Text(UText<UTF8> piece) override { text += piece.StdString(); }
  void LineBreak(std::uint64_t, std::uint64_t) override { text += "\n"; }
  void End(std::uint64_t) override { text += "."; }

  std::string text;
};

// The S/MIME message of the entity with the signature, as WriteSMIMESignedMessage writes it.
inline std::string SignedMessageForTest(const std::string& entity, PKCS7* signature,
                                        const HashAlgorithmSet& digests) {
  std::string message;
  StringReceiver output(message);
  WriteSMIMESignedMessage(output, entity, signature, digests);
  return message;
}

// The entity signed by the signers (their certificates and `extra` carried) as an S/MIME message
// under sha1 and sha256.
inline std::string SignedByForTest(const std::vector<TestSigner>& signers,
                                   const std::vector<X509*>& extra = {},
                                   const std::string& entity = kTestEntity) {
  const AutoPKCS7 signature = SignDetachedForTest(entity, signers, extra);
  return SignedMessageForTest(entity, signature.Get(), HashAlgorithmSet(kSHA1NID, kSHA256NID));
}

// An output that fails at its n-th write (0: never) with a file error, as a full disk does; it
// counts the writes.
class FailingOutput : public DataReceiver {
 public:
  explicit FailingOutput(int failAt) : failAt_(failAt) {}
  void Begin() override {}
  void Write(const char*, const char*) override {
    if (++writes == failAt_) {
      throw FileIOError(28);
    }
  }
  void End() override {}
  int writes = 0;

 private:
  int failAt_;
};

// Reads the message into the state (Clear, signatures, verification), the CRLs its signatures
// carry into the revocation store; the content's lines go to the receiver when one is given.
inline void ReadSignedMessageForTest(const std::string& message, SignatureVerificationState& state,
                                     RevocationStore& revocations,
                                     LineReceiver* content = nullptr) {
  LineCollector ignored;
  SignedMessageMaker maker(state, content != nullptr ? *content : ignored, revocations);
  ConstDataReader reader(message);
  TransferMessage(reader, maker);
}

// A revocation store of a test's own, made before the policy that borrows it.
struct OwnRevocationStoreForTest {
  RevocationStore ownRevocations;
};

// A policy that trusts the given certificates, tolerates certificate times and accepts every chain
// it can build, over a revocation store of its own (Revocations).
class AcceptEveryChainPolicy : private OwnRevocationStoreForTest, public PKCS7SignaturePolicy {
 public:
  explicit AcceptEveryChainPolicy(const std::vector<X509*>& trusted)
      : PKCS7SignaturePolicy(ownRevocations) {
    for (X509* certificate : trusted) {
      AddTrustedCertificate(certificate);
    }
    TolerateCertificateTimes();
  }

 protected:
  void AuthorizeChain(const SignerChain&) override {}
};

// Reads the message and judges it under the policy (over the policy's revocation store):
// "accepted", or the refusal's message.
inline std::string OutcomeForTest(const std::string& message, SignatureAcceptancePolicy& policy,
                                  SignatureVerificationState& state) {
  try {
    ReadSignedMessageForTest(message, state, policy.Revocations());
    state.AuthorizeSigners(policy);
    state.RequireAcceptedSignature();
    return "accepted";
  } catch (const NoAuthorizedSignature& refusal) {
    return refusal.what();
  }
}
inline std::string OutcomeForTest(const std::string& message, SignatureAcceptancePolicy& policy) {
  SignatureVerificationState state;
  return OutcomeForTest(message, policy, state);
}

// The state of a masthead signed by the signer with the intermediates, accepted under a policy
// that trusts the root: its one accepted chain is the signer's, up to the root.
inline std::unique_ptr<SignatureVerificationState> MastheadStateForTest(
    const CertificateAndKey& signer, const std::vector<X509*>& intermediates, X509* root) {
  auto state = std::make_unique<SignatureVerificationState>();
  AcceptEveryChainPolicy policy({root});
  ReadSignedMessageForTest(SignedByForTest({{signer, EVP_sha256()}}, intermediates), *state,
                           policy.Revocations());
  state->AuthorizeSigners(policy);
  state->RequireAcceptedSignature();
  return state;
}
// The test site's masthead: one accepted chain Site, Registrar, Root.
inline std::unique_ptr<SignatureVerificationState> SiteMastheadStateForTest() {
  const TestPKI& pki = TestPKI::Instance();
  return MastheadStateForTest(pki.Site(), {pki.Registrar().certificate.Get()},
                              pki.Root().certificate.Get());
}

inline std::string PEMForTest(X509* certificate) {
  return CertificatePEMText(certificate).Text().StdString();
}

// The legacy pair of trust anchors that tests write beside the test PKI's Root and Registrar.
struct LegacyAnchorsForTest {
  CertificateAndKey root;
  CertificateAndKey registrar;
};

inline LegacyAnchorsForTest MakeLegacyAnchorsForTest() {
  LegacyAnchorsForTest anchors;
  anchors.root = TestCertificateBuilder()
                     .Subject({{13, "Relay Test Legacy Root"}})
                     .Serial(101)
                     .CA()
                     .Digest(EVP_sha1())
                     .Build();
  anchors.registrar = TestCertificateBuilder()
                          .Subject({{13, "Relay Test Legacy Registrar"}})
                          .Serial(102)
                          .CA()
                          .IssuedBy(anchors.root)
                          .Build();
  return anchors;
}

// Writes the certificates to "anchors.pem" in the scratch folder and names it in the setting.
inline void WriteTrustAnchorsForTest(const ScratchDirectory& scratch,
                                     const std::vector<X509*>& certificates) {
  std::string text;
  for (X509* certificate : certificates) {
    text += PEMForTest(certificate);
  }
  WriteFile(scratch.Path("anchors.pem"), text);
  ASSERT_TRUE(
      ClientSettings().SetStringRaw(kTrustAnchorsFileSetting, scratch.Path("anchors.pem")));
}

// The four anchors in their order: the test PKI's Root and Registrar as the current pair, the
// legacy pair.
inline std::vector<X509*> DefaultTrustAnchorsForTest(const LegacyAnchorsForTest& legacy) {
  const TestPKI& pki = TestPKI::Instance();
  return {pki.Root().certificate.Get(), legacy.root.certificate.Get(),
          pki.Registrar().certificate.Get(), legacy.registrar.certificate.Get()};
}

// A fixture whose trust anchors file holds the four given certificates (the test PKI's Root and
// Registrar as the current pair, a legacy pair made here, by default).
class WithTrustAnchors : public testing::Test {
 protected:
  void SetUp() override {
    LegacyAnchorsForTest legacy = MakeLegacyAnchorsForTest();
    WriteAnchors(DefaultTrustAnchorsForTest(legacy));
    legacyRoot_ = std::move(legacy.root);
    legacyRegistrar_ = std::move(legacy.registrar);
  }

  void WriteAnchors(const std::vector<X509*>& certificates) {
    WriteTrustAnchorsForTest(scratch_, certificates);
  }

  ScratchDirectory scratch_;
  CertificateAndKey legacyRoot_;
  CertificateAndKey legacyRegistrar_;
};
