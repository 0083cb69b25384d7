/*
 * Builds the PKCS#7 attributes a signer signs and encodes them as the bytes the signature covers.
 * Each attribute starts as an ASN.1 value that is handed over to a new X509_ATTRIBUTE, and the
 * attributes are then handed over to a stack. Ownership moves one step at a time, and each step
 * releases its object when it fails. The encoding functions only read the stack, which stays the
 * caller's.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SignedAttributes.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>

#include "Shared/Portable/Vantreel/OpenSSL/ASN1Times.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"

namespace {

// X509_ATTRIBUTE_create, which owns the value only when it succeeds.
template <class Value, void (*Free)(Value*)>
AutoX509_ATTRIBUTE NewX509Attribute(std::int32_t nid, int type, Value* value) {
  X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_create(nid, type, value);
  if (attribute == nullptr) {
    Free(value);
    throw NewX509AttributeFailed();
  }
  return AutoX509_ATTRIBUTE(attribute);
}

}  // namespace

AutoASN1_OCTET_STRING OctetStringFromBytes(UText<UTF8> bytes) {
  AutoASN1_OCTET_STRING string =
      RequireObject<NewASN1OctetStringFailed>(AutoASN1_OCTET_STRING(ASN1_OCTET_STRING_new()));
  // OpenSSL takes the length as an int, and a larger size would change its value in the cast.
  if (bytes.Length() > static_cast<std::size_t>(INT_MAX)) {
    throw ASN1OctetStringSetFailed();
  }
  // The call copies the bytes, so the view need not outlive this function.
  RequirePositive<ASN1OctetStringSetFailed>(
      ASN1_OCTET_STRING_set(string.Get(), reinterpret_cast<const unsigned char*>(bytes.begin()),
                            static_cast<int>(bytes.Length())));
  return string;
}

AutoX509_ATTRIBUTE OctetStringAttribute(std::int32_t nid, UText<UTF8> bytes) {
  // Detach gives the string up to NewX509Attribute, which frees it if the attribute cannot be
  // made.
  return NewX509Attribute<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>(
      nid, V_ASN1_OCTET_STRING, OctetStringFromBytes(bytes).Detach());
}

AutoX509_ATTRIBUTE ContentTypeAttribute(std::int32_t contentTypeNID) {
  // OBJ_nid2obj returns an object that OpenSSL's table may own, while the attribute frees its
  // value, so it gets a duplicate. An unknown NID gives null here and ends in the exception below.
  ASN1_OBJECT* object = OBJ_dup(OBJ_nid2obj(contentTypeNID));
  if (object == nullptr) {
    throw NewX509AttributeFailed();
  }
  return NewX509Attribute<ASN1_OBJECT, ASN1_OBJECT_free>(NID_pkcs9_contentType, V_ASN1_OBJECT,
                                                         object);
}

AutoX509_ATTRIBUTE MessageDigestAttribute(const OpenSSLHashValue& digest) {
  return OctetStringAttribute(NID_pkcs9_messageDigest, digest.Bytes());
}

AutoX509_ATTRIBUTE IntendedSiteAttribute(UText<UTF8> site) {
  return OctetStringAttribute(IntendedSiteObject(), site);
}

AutoX509_ATTRIBUTE SigningTimeAttribute(AutoASN1_UTCTIME time) {
  // Read before the call because the order in which arguments are evaluated is not fixed: Detach
  // could otherwise empty the holder first.
  const int type = ASN1_STRING_type(time.Get());
  return NewX509Attribute<ASN1_TIME, ASN1_TIME_free>(NID_pkcs9_signingTime, type, time.Detach());
}

AutoX509_ATTRIBUTE DuplicateX509Attribute(const X509_ATTRIBUTE* attribute) {
  return RequireObject<DuplicateX509AttributeFailed>(
      AutoX509_ATTRIBUTE(X509_ATTRIBUTE_dup(attribute)));
}

AutoX509_ATTRIBUTEStack NewX509AttributeStack() {
  return RequireObject<CreateX509AttributeStackFailed>(
      AutoX509_ATTRIBUTEStack(sk_X509_ATTRIBUTE_new_null()));
}

void PushX509Attribute(stack_st_X509_ATTRIBUTE* stack, AutoX509_ATTRIBUTE attribute) {
  // The push returns the new count, or 0 on failure. The holder lets go only after success, so a
  // throw here still frees the attribute.
  RequirePositive<X509_ATTRIBUTE_push_Failed>(sk_X509_ATTRIBUTE_push(stack, attribute.Get()));
  attribute.Detach();
}

AutoX509_ATTRIBUTEStack SignedAttributesForSigning(std::int32_t contentTypeNID, Time signingTime,
                                                   const OpenSSLHashValue& digest) {
  // If a later step throws, this holder frees the attributes already pushed.
  AutoX509_ATTRIBUTEStack attributes = NewX509AttributeStack();
  PushX509Attribute(attributes.Get(), ContentTypeAttribute(contentTypeNID));
  PushX509Attribute(attributes.Get(), SigningTimeAttribute(ASN1TimeFromTime(signingTime)));
  PushX509Attribute(attributes.Get(), MessageDigestAttribute(digest));
  return attributes;
}

std::string EncodeSignedAttributes(const stack_st_X509_ATTRIBUTE* attributes) {
  // A null output only measures. PKCS7_ATTR_SIGN gives the sorted SET OF form that is signed, not
  // the [0]-tagged form stored in the signer info.
  const int length = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(attributes), nullptr,
                                   ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  // A null stack gives 0 and is refused, while an empty one is valid and encodes as the two bytes
  // 31 00.
  if (length <= 0) {
    throw WriteX509AttributeStackFailed();
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  // The encoder moves this pointer past what it writes, so it is kept apart from the string.
  unsigned char* position = reinterpret_cast<unsigned char*>(bytes.data());
  if (ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(attributes), &position,
                    ASN1_ITEM_rptr(PKCS7_ATTR_SIGN)) != length) {
    throw WriteX509AttributeStackFailed();
  }
  return bytes;
}

std::size_t SignedAttributesEncodedSize(const stack_st_X509_ATTRIBUTE* attributes) {
  // Only measures, with the same template as EncodeSignedAttributes. The two have to stay on one
  // template, or this size no longer matches the encoded bytes.
  const int length = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(attributes), nullptr,
                                   ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  RequirePositive<X509AttributeStackWrittenSizeBoundFailed>(length);
  return static_cast<std::size_t>(length);
}
