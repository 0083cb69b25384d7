#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <string>

#include "Shared/Portable/Vantreel/FileLists/ReadFileList.h"
#include "tests/fakes/FileLists/FileListTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/FileListSignaturePolicy.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"

namespace {

// Signed lists under the policy the site gatherer uses: require-administrator, trusting the test
// site's masthead.
class ReadSignedFileListTest : public WithTrustAnchors {
 protected:
  void SetUp() override {
    WithTrustAnchors::SetUp();
    policy_.SetMastheadSignatures(*masthead_);
  }

  // The entity signed by the signer, as an S/MIME message.
  static std::string Signed(const std::string& entity, const CertificateAndKey& signer) {
    const AutoPKCS7 signature = SignDetachedForTest(entity, {{signer, EVP_sha256()}});
    return SignedMessageForTest(entity, signature.Get(), HashAlgorithmSet(kSHA256NID));
  }

  // Reads the document from a file; "accepted", or the failure's message.
  std::string Read(const std::string& document, STDFileList& list,
                   FileListHeaderSet* copy = nullptr) {
    WriteFile(scratch_.Path("list"), document);
    try {
      ReadSignedFileList(scratch_.Location("list"), 0, list, policy_, copy);
      return "accepted";
    } catch (const NoAuthorizedSignature& refusal) {
      return refusal.what();
    }
  }

  const TestPKI& pki_ = TestPKI::Instance();
  std::unique_ptr<SignatureVerificationState> masthead_ = SiteMastheadStateForTest();
  RevocationStore revocations_;
  FileListSignaturePolicy policy_{revocations_, true, 0, false, false, ""};
  const std::string first_ =
      ListDocument({{"version", "4"}, {"source-versions", "2"}, {"fullsiteurl", "http://s/f"}},
                   {FileEntry("b.txt"), FileEntry("a.txt")}, "FIRST");
  const std::string second_ =
      ListDocument({{"version", "5"}, {"source-versions", "2"}}, {FileEntry("c.txt")}, "SECOND");
  const CertificateAndKey operator_ =
      TestCertificateBuilder()
          .Subject({{NID_commonName, "Relay Test Operator"}, {kNameNID, "Type:Operator"}})
          .Serial(70)
          .IssuedBy(pki_.Site())
          .Build();
};

TEST_F(ReadSignedFileListTest, AnAcceptedListFillsTheListAndTheHeaderCopy) {
  STDFileList list(true);
  FileListHeaderSet copy;
  ASSERT_EQ(Read(Signed(first_, pki_.Site()), list, &copy), "accepted");
  EXPECT_EQ(list.Version(), 4u);
  EXPECT_EQ(Names(list), "a.txt b.txt");
  EXPECT_EQ(copy.version, 4u);
  EXPECT_EQ(copy.FullSiteURL(), UText<UTF8>("http://s/f"));

  // Every list of a document is signed and accepted on its own; they are merged as ever.
  ASSERT_EQ(Read(MixedDocument({Signed(first_, pki_.Site()), Signed(second_, pki_.Site())}), list),
            "accepted");
  EXPECT_EQ(list.Version(), 5u);
  EXPECT_EQ(Describe(list), Describe(ReadDocument(MixedDocument({first_, second_}))));
}

// A list that is not accepted leaves the caller's list and header copy exactly as they were.
TEST_F(ReadSignedFileListTest, ARefusedListLeavesTheListAsItWas) {
  STDFileList list(true);
  FileListHeaderSet copy;
  ASSERT_EQ(Read(Signed(second_, pki_.Site()), list, &copy), "accepted");
  const std::string before = Describe(list);
  std::string altered = Signed(first_, pki_.Site());
  altered.replace(altered.find("a.txt"), 5, "x.txt");
  struct Case {
    const char* name;
    std::string document;
    const char* outcome;
  };
  const Case cases[] = {
      {"RefusedSigner", Signed(first_, operator_),
       "class NoAuthorizedSignature (class FileListSignatureAuthorizationDenied)"},
      {"UnsignedList", first_, "class NotASignedMessage"},
      {"OneListOfTwoRefused",
       MixedDocument({Signed(first_, pki_.Site()), Signed(second_, operator_)}),
       "class NoAuthorizedSignature (class FileListSignatureAuthorizationDenied)"},
      {"OneListOfTwoUnsigned", MixedDocument({Signed(first_, pki_.Site()), second_}),
       "class NotASignedMessage"},
      {"ContentChanged", altered,
       "class NoAuthorizedSignature (digest failure (class PKCS7SignatureVerifyFailed))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.document, list, &copy), c.outcome);
    EXPECT_EQ(Describe(list), before);
    EXPECT_EQ(copy.version, 5u);
  }
  // Read plain, the same document gives its content, unchecked.
  EXPECT_EQ(Names(ReadDocument(Signed(first_, operator_))), "a.txt b.txt");
}

// The CRLs that a list's signature carries join the policy's revocation store, against which the
// signers of later lists are checked.
TEST_F(ReadSignedFileListTest, TheCRLsOfAListsSignatureJoinThePolicysStore) {
  STDFileList list(true);
  const std::string byRevoked = Signed(second_, pki_.RevokedSigner());
  EXPECT_EQ(Read(byRevoked, list), "accepted");
  const AutoPKCS7 withCRL =
      SignDetachedForTest(first_, {{pki_.Site(), EVP_sha256()}}, {}, {}, {pki_.SiteCRL()});
  ASSERT_EQ(Read(SignedMessageForTest(first_, withCRL.Get(), HashAlgorithmSet(kSHA256NID)), list),
            "accepted");
  EXPECT_EQ(revocations_.CRLCount(), 1u);
  EXPECT_EQ(Read(byRevoked, list), "class NoAuthorizedSignature (class CertificateRevoked)");
  EXPECT_EQ(list.Version(), 4u);
}

}  // namespace
