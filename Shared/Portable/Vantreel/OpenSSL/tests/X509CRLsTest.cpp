/*
 * Exercises the CRL helpers on lists that are built at run time from a shared test PKI. The tests
 * make a CRL or take the PKI's own, hand it to a helper, and compare the result with the
 * certificates, serials or bytes that went in. They cover reading the two product extensions,
 * looking up serials, ordering by last update, two ways of finding whose key signed a list, and
 * the encoding and ownership of CRL stacks. Certificates reached through Of are borrowed, so the
 * PKI or the local CertificateAndKey has to outlive their use.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductASN1.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509CRLs.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "tests/fakes/PKI/TestPKI.h"

namespace {

X509* Of(const CertificateAndKey& certificate) { return certificate.certificate.Get(); }

// Walks the entries in stack order. A body without a revoked stack gives an empty vector, because
// OpenSSL counts a null stack as -1 and the loop then does not run.
std::vector<long> RevokedSerials(const VYD_X509_CRL_INFO* body) {
  std::vector<long> serials;
  for (int i = 0; i < sk_X509_REVOKED_num(body->revoked); ++i) {
    serials.push_back(
        ASN1_INTEGER_get(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(body->revoked, i))));
  }
  return serials;
}

// The result owns the integer. In a call such as CRLListsSerial(..., Serial(42).Get()) the
// temporary lives until the whole expression ends, so the pointer stays valid throughout the call.
AutoASN1_INTEGER Serial(long value) {
  AutoASN1_INTEGER serial(ASN1_INTEGER_new());
  ASN1_INTEGER_set(serial.Get(), value);
  return serial;
}

class X509CRLsTest : public testing::Test {
 protected:
  const TestPKI& pki_ = TestPKI::Instance();
};

TEST_F(X509CRLsTest, ProductExtensionsGiveTheirCertificatesAndBodies) {
  TestCRLBuilder clientList(pki_.ClientCA());
  clientList.Revoke(11).Revoke(12);
  TestCRLBuilder registrarList(pki_.Registrar());
  registrarList.Revoke(5);
  // One CRL carries both extensions. The inner lists have different issuers and different numbers
  // of entries, so a body returned twice or in the wrong order shows up below.
  const AutoX509_CRL crl = TestCRLBuilder(pki_.Site())
                               .SupportingCertificates({Of(pki_.Site()), Of(pki_.Registrar())})
                               .IndirectRevocationList(clientList)
                               .IndirectRevocationList(registrarList)
                               .Build();

  const AutoX509Stack supporting = CRLSupportingCertificates(crl.Get());
  ASSERT_EQ(supporting.Count(), 2u);
  // The SET OF is written sorted, so the order read back is the encoding's; both are there.
  const bool siteFirst = X509_cmp(supporting.At(0), Of(pki_.Site())) == 0;
  // siteFirst picks the slots: if the Site was read at 0, the Registrar must be at 1, otherwise
  // the other way round. Either order passes, but one certificate appearing twice does not.
  EXPECT_EQ(X509_cmp(supporting.At(siteFirst ? 0 : 1), Of(pki_.Site())), 0);
  EXPECT_EQ(X509_cmp(supporting.At(siteFirst ? 1 : 0), Of(pki_.Registrar())), 0);
  // The search begins after the given position, so -1 includes the first extension. The extension
  // still belongs to the CRL and is not freed here.
  X509_EXTENSION* extension = X509_CRL_get_ext(
      crl.Get(), X509_CRL_get_ext_by_NID(crl.Get(), CRLSupportingCertificatesObject(), -1));
  // 0xA1 is binary 1010 0001: context-specific class, constructed, tag number 1. An untagged SET
  // OF would begin with 0x31 instead.
  EXPECT_EQ(ASN1_STRING_get0_data(X509_EXTENSION_get_data(extension))[0], 0xA1);

  // Carries the position from one call to the next, so First and the Next calls after it must
  // share this variable. First does not depend on the value it finds there, as the call after the
  // exhausted Next shows.
  int index = 0;
  AutoX509_CRL_INFO first = FirstIndirectRevocationList(crl.Get(), index);
  ASSERT_TRUE(first);
  EXPECT_EQ(X509_NAME_cmp(CRLBodyIssuer(first.Get()), X509_get_subject_name(Of(pki_.ClientCA()))),
            0);
  EXPECT_EQ(RevokedSerials(first.Get()), (std::vector<long>{11, 12}));
  AutoX509_CRL_INFO second = NextIndirectRevocationList(crl.Get(), index);
  ASSERT_TRUE(second);
  EXPECT_EQ(X509_NAME_cmp(CRLBodyIssuer(second.Get()), X509_get_subject_name(Of(pki_.Registrar()))),
            0);
  EXPECT_EQ(RevokedSerials(second.Get()), (std::vector<long>{5}));
  EXPECT_FALSE(NextIndirectRevocationList(crl.Get(), index));
  // First starts over.
  EXPECT_TRUE(FirstIndirectRevocationList(crl.Get(), index));

  // An extension that is absent gives an empty result, while a null CRL throws. First and Next
  // throw the same type.
  EXPECT_FALSE(CRLSupportingCertificates(pki_.SiteCRL()));
  EXPECT_FALSE(FirstIndirectRevocationList(pki_.SiteCRL(), index));
  EXPECT_THROW(CRLSupportingCertificates(nullptr), GetCRLSupportingCertificatesFailed);
  EXPECT_THROW(FirstIndirectRevocationList(nullptr, index), GetVYDIndirectRevocationFailed);
  EXPECT_THROW(NextIndirectRevocationList(nullptr, index), GetVYDIndirectRevocationFailed);
}

// The check reads a CRL and a body carried as an indirect revocation list alike.
TEST_F(X509CRLsTest, ACriticalExtensionOnTheEntryOrTheBodyRevokesNothing) {
  // entryCritical applies to the entry for serial 40 alone, bodyCritical to the whole list. listed
  // is the answer expected for the serial in asked.
  struct Case {
    const char* name;
    bool entryCritical, bodyCritical;
    long asked;
    bool listed;
  };
  const Case cases[] = {
      {"Listed", false, false, 40, true},
      {"NotListed", false, false, 41, false},
      {"CriticalEntry", true, false, 40, false},
      {"CriticalBody", false, true, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCRLBuilder builder(pki_.Site());
    builder.Revoke(40, c.entryCritical).Revoke(42);
    if (c.bodyCritical) {
      builder.CriticalBodyExtension();
    }
    const AutoX509_CRL crl = builder.Build();
    EXPECT_EQ(CRLListsSerial(crl.Get(), Serial(c.asked).Get()), c.listed);
    // The same list carried as an indirect revocation list.
    TestCRLBuilder carrier(pki_.Site());
    // The builder is used a second time after Build, so both forms hold the same entries and must
    // give the same answer.
    const AutoX509_CRL carried = carrier.IndirectRevocationList(builder).Build();
    int index = 0;
    const AutoX509_CRL_INFO body = FirstIndirectRevocationList(carried.Get(), index);
    ASSERT_TRUE(body);
    EXPECT_EQ(CRLListsSerial(body.Get(), Serial(c.asked).Get()), c.listed);
    // Entry 42 has no critical extension of its own, so it shows how far one reaches. In
    // CriticalEntry 40 is no longer listed but 42 still is; in CriticalBody both drop out.
    EXPECT_EQ(CRLListsSerial(crl.Get(), Serial(42).Get()), !c.bodyCritical);
  }
}

TEST_F(X509CRLsTest, ANewerCRLHasAStrictlyLaterReadableLastUpdate) {
  // ten and tenAgain are the same instant, written once with a four-digit and once with a
  // two-digit year. Neither may count as newer, so the comparison has to go by the time and not by
  // the text.
  const AutoX509_CRL ten = TestCRLBuilder(pki_.Site()).LastUpdate("20240501100000Z").Build();
  const AutoX509_CRL tenAgain = TestCRLBuilder(pki_.Site()).LastUpdate("240501100000Z").Build();
  const AutoX509_CRL eleven = TestCRLBuilder(pki_.Site()).LastUpdate("20240501110000Z").Build();
  const AutoX509_CRL unreadable =
      TestCRLBuilder(pki_.Site()).LastUpdate("20240501100000.5Z").Build();
  EXPECT_TRUE(IsNewerCRL(eleven.Get(), ten.Get()));
  EXPECT_FALSE(IsNewerCRL(ten.Get(), eleven.Get()));
  EXPECT_FALSE(IsNewerCRL(ten.Get(), tenAgain.Get()));
  EXPECT_FALSE(IsNewerCRL(tenAgain.Get(), ten.Get()));
  // A readable time wins over an unreadable one, here one with fractional seconds. An unreadable
  // time does not win, even against itself.
  EXPECT_TRUE(IsNewerCRL(ten.Get(), unreadable.Get()));
  EXPECT_FALSE(IsNewerCRL(unreadable.Get(), ten.Get()));
  EXPECT_FALSE(IsNewerCRL(unreadable.Get(), unreadable.Get()));
}

TEST_F(X509CRLsTest, TheIssuerIsFoundBySignatureSupportingCertificatesFirst) {
  // The Site's key under another subject key identifier.
  const CertificateAndKey otherIdentifier =
      TestCertificateBuilder()
          .Subject(X509_get_subject_name(Of(pki_.Site())))
          .Key(pki_.Site().key.Get())
          .WithoutSubjectKeyIdentifier()
          .ExtensionDER(NID_subject_key_identifier, OctetStringDER("another identifier"))
          .IssuedBy(pki_.Registrar())
          .Build();
  // Also holds the Site's key, but has no subject key identifier to compare.
  const CertificateAndKey noIdentifier = TestCertificateBuilder()
                                             .Key(pki_.Site().key.Get())
                                             .WithoutSubjectKeyIdentifier()
                                             .IssuedBy(pki_.Registrar())
                                             .Build();
  // The signature made with the Site's key verifies under the reissued certificate too, so the
  // first case below can show which of two fitting certificates is taken.
  const AutoX509_CRL crl =
      TestCRLBuilder(pki_.Site()).SupportingCertificates({Of(pki_.SiteReissue())}).Build();
  // key is a plain pointer obtained from authority, so authority stays in scope for as long as the
  // cases use it.
  const AutoAUTHORITY_KEYID authority = CRLAuthorityKeyIdentifier(crl.Get());
  const ASN1_OCTET_STRING* key = KeyIdentifierOf(authority.Get());
  ASSERT_NE(key, nullptr);

  // A null key asks for no particular identifier, and a null expected means that no issuer may be
  // found.
  struct Case {
    const char* name;
    X509_CRL* crl;
    const ASN1_OCTET_STRING* key;
    std::vector<X509*> candidates;
    X509* expected;
  };
  // otherIdentifier and noIdentifier both hold the signing key, so the identifier alone decides. A
  // different one rules the certificate out when key is given, a missing one does not. In the
  // second case the Registrar stands first and is passed over.
  const Case cases[] = {
      {"SupportingBeforeCandidates", crl.Get(), key, {Of(pki_.Site())}, Of(pki_.SiteReissue())},
      {"CandidateOfTheSignature",
       pki_.SiteCRL(),
       key,
       {Of(pki_.Registrar()), Of(pki_.Site())},
       Of(pki_.Site())},
      {"OtherIdentifierSkipped", pki_.SiteCRL(), key, {Of(otherIdentifier)}, nullptr},
      {"OtherIdentifierWithoutKey",
       pki_.SiteCRL(),
       nullptr,
       {Of(otherIdentifier)},
       Of(otherIdentifier)},
      {"NoIdentifierQualifies", pki_.SiteCRL(), key, {Of(noIdentifier)}, Of(noIdentifier)},
      {"NoKeyVerifies", pki_.SiteCRL(), key, {Of(pki_.Registrar()), Of(pki_.Signer())}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoX509Stack candidates = NewX509Stack();
    for (X509* candidate : c.candidates) {
      candidates.Push(candidate);
    }
    const AutoX509 found = FindCRLIssuer(c.crl, c.key, candidates.Get());
    if (c.expected == nullptr) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(X509_cmp(found.Get(), c.expected), 0);
      // The result is equal in content but is another object, which the caller owns apart from the
      // CRL and the candidate stack.
      EXPECT_NE(found.Get(), c.expected) << "a copy";
    }
  }
}

// In contrast to FindCRLIssuer, FindCRLSigner also compares names and returns the very pointer
// held in the stack, not a copy. Its result must therefore not be freed by the caller.
TEST_F(X509CRLsTest, TheSignerMustBearTheCRLsIssuerName) {
  const CertificateAndKey otherIdentifier =
      TestCertificateBuilder()
          .Subject(X509_get_subject_name(Of(pki_.Site())))
          .Key(pki_.Site().key.Get())
          .WithoutSubjectKeyIdentifier()
          .ExtensionDER(NID_subject_key_identifier, OctetStringDER("another identifier"))
          .IssuedBy(pki_.Registrar())
          .Build();
  // The reissued certificate comes first but bears another subject name, so the search has to go
  // on to the Site.
  const AutoX509Stack reissueFirst = TestPKI::Stack({Of(pki_.SiteReissue()), Of(pki_.Site())});
  EXPECT_EQ(FindCRLSigner(pki_.SiteCRL(), reissueFirst.Get()), Of(pki_.Site()));
  const AutoX509Stack wrongName = TestPKI::Stack({Of(pki_.SiteReissue())});
  EXPECT_EQ(FindCRLSigner(pki_.SiteCRL(), wrongName.Get()), nullptr);
  const AutoX509Stack wrongIdentifier = TestPKI::Stack({Of(otherIdentifier)});
  EXPECT_EQ(FindCRLSigner(pki_.SiteCRL(), wrongIdentifier.Get()), nullptr);
  // With no identifier in the list there is nothing to contradict the certificate's own, so the
  // matching name and key are enough.
  const AutoX509_CRL withoutIdentifier =
      TestCRLBuilder(pki_.Site()).WithoutAuthorityKeyIdentifier().Build();
  EXPECT_EQ(FindCRLSigner(withoutIdentifier.Get(), wrongIdentifier.Get()), Of(otherIdentifier));
  const AutoX509Stack wrongKey = TestPKI::Stack({Of(pki_.Registrar())});
  // The list bears the Registrar's name but comes from the Site's builder, so a fitting name alone
  // must not be accepted.
  const AutoX509_CRL namedLikeTheRegistrar =
      TestCRLBuilder(pki_.Site()).IssuerName(X509_get_subject_name(Of(pki_.Registrar()))).Build();
  EXPECT_EQ(FindCRLSigner(namedLikeTheRegistrar.Get(), wrongKey.Get()), nullptr);
}

TEST_F(X509CRLsTest, ASetOfCRLsEncodesInOneOrderWhateverTheStacksOrder) {
  const std::string a = TestCRLBuilder(pki_.Site()).Revoke(1).BuildDER();
  const std::string b = TestCRLBuilder(pki_.Registrar()).Revoke(2).BuildDER();
  const std::string c = TestCRLBuilder(pki_.Root()).Revoke(3).BuildDER();
  // Parses each CRL anew, so no two stacks share an object, and checks on the way that the size
  // computed beforehand equals the number of bytes written.
  auto encode = [](std::initializer_list<const std::string*> order) {
    AutoX509_CRLStack stack = NewCRLStack();
    for (const std::string* der : order) {
      AddCRLToStack(stack.Get(), CRLFromDER(*der));
    }
    EXPECT_EQ(CRLStackEncodedSize(stack.Get()), WriteCRLStack(stack.Get()).size());
    return WriteCRLStack(stack.Get());
  };
  const std::string encoded = encode({&a, &b, &c});
  EXPECT_EQ(encode({&c, &a, &b}), encoded);
  EXPECT_EQ(encode({&b, &c, &a}), encoded);
  ASSERT_GT(encoded.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(encoded[0]), 0xA1);

  // Works out the expected order independently of the writer. DER orders the elements of a SET OF
  // by unsigned octets; where char is signed, a plain comparison would put 0x80 (-128) before
  // 0x7F.
  std::vector<std::string> sorted = {a, b, c};
  std::sort(sorted.begin(), sorted.end(), [](const std::string& x, const std::string& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
      return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
    });
  });
  // Compares from the end, which skips the tag and length without decoding them. Lists of 300, 310
  // and 320 bytes, for example, make 930 bytes of content behind a header of 4.
  EXPECT_EQ(encoded.substr(encoded.size() - a.size() - b.size() - c.size()),
            sorted[0] + sorted[1] + sorted[2]);
  const AutoX509_CRLStack decoded = ReadCRLStack(encoded);
  ASSERT_EQ(sk_X509_CRL_num(decoded.Get()), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CRLDER(sk_X509_CRL_value(decoded.Get(), i)), sorted[static_cast<std::size_t>(i)]);
  }

  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(encode({}), std::string("\xA1\x00", 2));
  // The input has to be exactly one encoded set: one byte too many is refused, as is one too few.
  EXPECT_THROW(ReadCRLStack(encoded + "x"), ReadX509_CRLStackFailed);
  EXPECT_THROW(ReadCRLStack(encoded.substr(0, encoded.size() - 1)), ReadX509_CRLStackFailed);
  EXPECT_THROW(ReadCRLStack("\x31\x00"), ReadX509_CRLStackFailed);
  EXPECT_THROW(CRLFromDER(a + "x"), ReadX509_CRLFailed);
}

TEST_F(X509CRLsTest, RemovingACRLHandsItBack) {
  AutoX509_CRLStack stack = NewCRLStack();
  // The stack gets a duplicate, so the PKI keeps its own CRL.
  AddCRLToStack(stack.Get(), DuplicateCRL(pki_.SiteCRL()));
  X509_CRL* held = sk_X509_CRL_value(stack.Get(), 0);
  // held is only borrowed from the stack. Removal passes that same object to removed, which frees
  // it at the end of the test.
  const AutoX509_CRL removed = RemoveCRLFromStack(stack.Get(), held);
  EXPECT_EQ(removed.Get(), held);
  EXPECT_EQ(sk_X509_CRL_num(stack.Get()), 0);
  // The stack is empty by now: asking for a CRL that it does not hold throws instead of giving an
  // empty result.
  EXPECT_THROW(RemoveCRLFromStack(stack.Get(), pki_.SiteCRL()), RemoveX509_CRLFailed);
}

}  // namespace
