/*
 * Builds the signed attributes of a PKCS#7 signature and reads them back through OpenSSL's own
 * accessors, so the expected types and values don't depend on the code under test. The first test
 * follows one stack from creation through encoding to decoding; the second does the same for a
 * single site attribute and its duplicate.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/SignedAttributes.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

TEST(SignedAttributesTest, SigningAttributesComeInOrderAndEncodeAsADERSet) {
  StartOpenSSLForTest();
  const OpenSSLHashValue digest(std::string(32, '\x5A'), NID_sha256);
  // The extra 999999 microseconds show that the fraction is cut, not rounded: the expected text
  // ends in 100000Z, not 100001Z.
  const Time signingTime = 1714557600 * kMicrosecondsPerSecond + 999999;  // 2024-05-01 10:00:00
  const AutoX509_ATTRIBUTEStack attributes =
      SignedAttributesForSigning(NID_pkcs7_data, signingTime, digest);
  ASSERT_EQ(sk_X509_ATTRIBUTE_num(attributes.Get()), 3);
  auto attribute = [&](int i) { return sk_X509_ATTRIBUTE_value(attributes.Get(), i); };
  auto nidOf = [&](int i) { return OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute(i))); };
  // DER sorts the members of a SET OF by their encoded bytes. Here the length bytes decide: 0x18
  // for the content type, 0x1C for the time and 0x2F for the 32-byte digest, so the stack is
  // already in encoded order.
  EXPECT_EQ(nidOf(0), NID_pkcs9_contentType);
  EXPECT_EQ(nidOf(1), NID_pkcs9_signingTime);
  EXPECT_EQ(nidOf(2), NID_pkcs9_messageDigest);

  const ASN1_TYPE* contentType = X509_ATTRIBUTE_get0_type(attribute(0), 0);
  ASSERT_EQ(ASN1_TYPE_get(contentType), V_ASN1_OBJECT);
  EXPECT_EQ(OBJ_obj2nid(contentType->value.object), NID_pkcs7_data);
  const ASN1_TYPE* time = X509_ATTRIBUTE_get0_type(attribute(1), 0);
  ASSERT_EQ(ASN1_TYPE_get(time), V_ASN1_UTCTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time->value.utctime))),
            "240501100000Z");
  const ASN1_TYPE* message = X509_ATTRIBUTE_get0_type(attribute(2), 0);
  ASSERT_EQ(ASN1_TYPE_get(message), V_ASN1_OCTET_STRING);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(message->value.octet_string)),
                  static_cast<std::size_t>(ASN1_STRING_length(message->value.octet_string))),
      std::string(32, '\x5A'));

  const std::string encoded = EncodeSignedAttributes(attributes.Get());
  // 0x31 is the tag of a SET. PKCS#7 signs the attributes under this tag, not under the [0] tag
  // they carry inside the signer info.
  EXPECT_EQ(static_cast<unsigned char>(encoded[0]), 0x31);
  EXPECT_EQ(SignedAttributesEncodedSize(attributes.Get()), encoded.size());
  // The encoding decodes back into the same three attributes.
  const unsigned char* position = reinterpret_cast<const unsigned char*>(encoded.data());
  // Decoding advances the pointer it is given, hence the separate position. With nullptr as the
  // target it allocates a new stack, which this test owns and frees below together with its
  // elements.
  STACK_OF(X509_ATTRIBUTE)* decoded = reinterpret_cast<STACK_OF(X509_ATTRIBUTE)*>(ASN1_item_d2i(
      nullptr, &position, static_cast<long>(encoded.size()), ASN1_ITEM_rptr(PKCS7_ATTR_SIGN)));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(sk_X509_ATTRIBUTE_num(decoded), 3);
  sk_X509_ATTRIBUTE_pop_free(decoded, X509_ATTRIBUTE_free);
}

TEST(SignedAttributesTest, TheIntendedSiteIsAnOctetStringOfTheSite) {
  StartOpenSSLForTest();
  const AutoX509_ATTRIBUTE site = IntendedSiteAttribute("actionsite");
  EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(site.Get())), IntendedSiteObject());
  // The value is read from the duplicate, so this covers both the attribute's content and its
  // survival through copying.
  const AutoX509_ATTRIBUTE copy = DuplicateX509Attribute(site.Get());
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(copy.Get(), 0);
  ASSERT_EQ(ASN1_TYPE_get(value), V_ASN1_OCTET_STRING);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.octet_string)),
                  static_cast<std::size_t>(ASN1_STRING_length(value->value.octet_string))),
      "actionsite");
}

}  // namespace
