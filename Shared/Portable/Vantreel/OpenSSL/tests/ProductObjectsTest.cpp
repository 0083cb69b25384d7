/*
 * Checks that the product's ASN.1 objects are registered with OpenSSL under the right names and
 * identifiers, and that each is added once. Expected identifiers are built as content bytes from
 * the enterprise arc and compared with what OpenSSL holds for the returned NID. OpenSSL's object
 * table is shared by the whole process, so the counting tests compare additions before and after a
 * call instead of expecting fixed totals.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

// The 8 content bytes of the arc 1.3.6.1.4.1.E.
std::vector<unsigned char> Arc() {
  // The number is written in base 128, high group first, with the top bit set on all but the last
  // byte. For example 20000 gives 0x81 0x9C 0x20. Three groups hold 21 bits, so a number of
  // 2097152 or more would need another byte here.
  constexpr std::uint32_t e = kProductEnterpriseNumber;
  return {0x2B,
          0x06,
          0x01,
          0x04,
          0x01,
          static_cast<unsigned char>(0x80 | (e >> 14)),
          static_cast<unsigned char>(0x80 | ((e >> 7) & 0x7F)),
          static_cast<unsigned char>(e & 0x7F)};
}

std::vector<unsigned char> ContentOf(int nid) {
  const ASN1_OBJECT* object = OBJ_nid2obj(nid);
  // An unknown NID gives an empty vector, so the comparison fails instead of reading through a
  // null pointer.
  if (object == nullptr) {
    return {};
  }
  const unsigned char* data = OBJ_get0_data(object);
  return std::vector<unsigned char>(data, data + OBJ_length(object));
}

class ProductObjectsTest : public testing::Test {
 protected:
  void SetUp() override { StartOpenSSLForTest(); }
};

TEST_F(ProductObjectsTest, EachObjectHasItsNamesAndLiesUnderTheArc) {
  struct Case {
    // The table holds functions rather than numbers, because OpenSSL assigns the NID of an added
    // object at run time.
    int (*object)();
    const char* shortName;
    const char* longName;
    // These bytes follow the arc. {0x06, 0x01} therefore lies one level below the role object,
    // which ends in 0x06.
    std::vector<unsigned char> subArc;
  };
  const Case cases[] = {
      {IndirectRevocationListObject,
       "vyd indirect revocation list",
       "VYD Indirect Revocation List",
       {0x04}},
      {ActionAuthorizedObject, "vyd action authorized", "VYD Action Authorized", {0x05}},
      {CustomSiteOwnerObject, "vyd custom site owner", "VYD Custom Site Owner", {0x06, 0x01}},
      {CustomSiteUserObject, "vyd custom site user", "VYD Custom Site User", {0x06, 0x02}},
      {CRLSupportingCertificatesObject,
       "vyd crl supporting certificates",
       "VYD CRL Supporting Certificates",
       {0x07}},
      {IntendedSiteObject, "vyd intended site", "VYD Intended Site", {0x09}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.longName);
    const int nid = c.object();
    EXPECT_STREQ(OBJ_nid2sn(nid), c.shortName);
    EXPECT_STREQ(OBJ_nid2ln(nid), c.longName);
    std::vector<unsigned char> expected = Arc();
    expected.insert(expected.end(), c.subArc.begin(), c.subArc.end());
    EXPECT_EQ(ContentOf(nid), expected);
    EXPECT_EQ(OBJ_sn2nid(c.shortName), nid);
  }
  // This object lies outside the product's arc, so its content bytes are written out in full.
  const int multiple = MultipleSignaturesObject();
  EXPECT_STREQ(OBJ_nid2ln(multiple), "id-smime-aa-multipleSignatures");
  EXPECT_EQ(ContentOf(multiple), (std::vector<unsigned char>{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                                             0x01, 0x09, 0x10, 0x02, 0x1C}));
}

TEST_F(ProductObjectsTest, AnObjectIsAddedOnceHoweverOftenItIsAskedFor) {
  const int first = IntendedSiteObject();
  // Counted after the first request, so it does not matter whether an earlier test had already
  // added the object.
  const std::size_t additions = ObjectAdditionsForTest();
  EXPECT_EQ(IntendedSiteObject(), first);
  EXPECT_EQ(ObjectAdditionsForTest(), additions);
}

TEST_F(ProductObjectsTest, TheRoleObjectComesWithTheFirstRoleAndOnlyOnce) {
  CustomSiteUserObject();
  const int role = OBJ_sn2nid("vyd role");
  ASSERT_NE(role, NID_undef);
  EXPECT_STREQ(OBJ_nid2ln(role), "VYD Role");
  std::vector<unsigned char> expected = Arc();
  expected.push_back(0x06);
  EXPECT_EQ(ContentOf(role), expected);

  // The owner object may already exist, depending on which tests ran before. If not, exactly one
  // addition is allowed, since a second would mean that the role object had been registered again.
  const bool ownerKnown = OBJ_sn2nid("vyd custom site owner") != NID_undef;
  const std::size_t additions = ObjectAdditionsForTest();
  CustomSiteOwnerObject();
  EXPECT_EQ(ObjectAdditionsForTest(), additions + (ownerKnown ? 0 : 1));
  EXPECT_EQ(OBJ_sn2nid("vyd role"), role);
}

}  // namespace
