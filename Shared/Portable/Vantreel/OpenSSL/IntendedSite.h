#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The intended-site check of signed content: a signer may name, in its signed attribute "VYD
// Intended Site", the one site for which its signature is valid (IntendedSiteAttribute,
// SignedAttributes.h, makes it). Threads: any thread.

// Passes, or raises:
// - GetVYDIntendedSiteFailed without a signer info;
// - IntendedSiteDoesNotMatch when the attribute is an OCTET STRING with data that differs from
//   the site text byte for byte (letter case counts);
// - IntendedSiteNotPresent when `required` and the attribute is absent, empty or of another ASN.1
//   type (such an attribute counts as absent).
// The first call registers the captures of these failures for signature verification states.
void CheckIntendedSite(PKCS7_SIGNER_INFO* signerInfo, UText<UTF8> site, bool required);
