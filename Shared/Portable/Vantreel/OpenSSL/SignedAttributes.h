#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class OpenSSLHashValue;

// Signed attributes of PKCS#7 signers, made by the code that signs (the mailbox protocol) and the
// multiple-signatures check. Each failing call raises the class named in its line (Errors.h).
// Requires OpenSSL start-up. Threads: any thread; the objects are the caller's.

// An OCTET STRING of the bytes (NewASN1OctetStringFailed, ASN1OctetStringSetFailed).
AutoASN1_OCTET_STRING OctetStringFromBytes(UText<UTF8> bytes);
// An attribute of the NID whose value is the OCTET STRING of the bytes (NewX509AttributeFailed).
AutoX509_ATTRIBUTE OctetStringAttribute(std::int32_t nid, UText<UTF8> bytes);
// contentType (NID 50): the object of the NID.
AutoX509_ATTRIBUTE ContentTypeAttribute(std::int32_t contentTypeNID);
// messageDigest (NID 51): the digest's bytes.
AutoX509_ATTRIBUTE MessageDigestAttribute(const OpenSSLHashValue& digest);
// "VYD Intended Site": the site text's bytes (IntendedSiteObject registers the object).
AutoX509_ATTRIBUTE IntendedSiteAttribute(UText<UTF8> site);
// signingTime (NID 52): the time, whose ASN.1 type (UTCTime up to 2049) becomes the value's.
AutoX509_ATTRIBUTE SigningTimeAttribute(AutoASN1_UTCTIME time);
// X509_ATTRIBUTE_dup (DuplicateX509AttributeFailed).
AutoX509_ATTRIBUTE DuplicateX509Attribute(const X509_ATTRIBUTE* attribute);

// An empty attribute stack (CreateX509AttributeStackFailed).
AutoX509_ATTRIBUTEStack NewX509AttributeStack();
// Appends the attribute; the stack owns it from then on (X509_ATTRIBUTE_push_Failed, and the
// attribute is freed).
void PushX509Attribute(stack_st_X509_ATTRIBUTE* stack, AutoX509_ATTRIBUTE attribute);
// The attributes a signature covers, in this order: contentType, signingTime (the time in whole
// seconds) and messageDigest.
AutoX509_ATTRIBUTEStack SignedAttributesForSigning(std::int32_t contentTypeNID, Time signingTime,
                                                   const OpenSSLHashValue& digest);
// The DER encoding a signature covers: a SET OF Attribute (0x31), sorted as DER asks
// (WriteX509AttributeStackFailed).
std::string EncodeSignedAttributes(const stack_st_X509_ATTRIBUTE* attributes);
// The length of that encoding (X509AttributeStackWrittenSizeBoundFailed).
std::size_t SignedAttributesEncodedSize(const stack_st_X509_ATTRIBUTE* attributes);
