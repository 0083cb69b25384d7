#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// X509 names compared as the relay compares them when it builds chains and looks up revocation
// lists: libcrypto's canonical comparison is not used. Results order like strcmp: 0 when equal,
// the sign says which is smaller. Threads: any thread.

// Compares the entries in pairs from the last of each name towards the first, while both have
// entries; the first pair that differs decides:
// 1. the ASN.1 string types of the values;
// 2. the values: a PrintableString by CompareNameStringsSpaceNormalized, the e-mail address (NID
//    48) as IA5String by CompareNameStringsNoCase, any other by length, then the first differing
//    byte (unsigned);
// 3. the entries' set numbers;
// 4. the attribute objects (OBJ_cmp).
// When all compared pairs are equal, the difference of the entry counts (a name with fewer entries
// whose last entries are equal is smaller). A null name has no entries.
int CompareX509Names(const X509_NAME* a, const X509_NAME* b);
// The length difference, else the first difference of the ASCII-lower-cased bytes, else 0.
int CompareNameStringsNoCase(UText<UTF8> x, UText<UTF8> y);
// Ignores ASCII case, leading and trailing white space, and the length of white space runs that
// stand at the same place in both strings; when one string ends first, the difference of the
// remaining lengths (positive when x is longer).
int CompareNameStringsSpaceNormalized(UText<UTF8> x, UText<UTF8> y);

// 0 when both names are subjects of one pair of EquivalentNamePairs (either of its two
// certificates each), else CompareX509Names. The first use builds the pairs and raises
// CreateX509Failed when they cannot be read (EquivalentNamePairs.h).
int CompareX509NamesWithEquivalents(const X509_NAME* a, const X509_NAME* b);
// An ordering of a store's objects: by type first; two certificates by
// CompareX509NamesWithEquivalents of their subjects; two CRLs by X509_CRL_cmp (their issuers).
// Never raises: unreadable pairs count as none. Kept for stores that may take a comparison;
// libcrypto 3 keeps its own order, so chain building uses its issuer hooks instead.
int CompareX509ObjectsWithEquivalents(const X509_OBJECT* const* a,
                                      const X509_OBJECT* const* b) noexcept;
