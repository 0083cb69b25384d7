/*
 * Hashes the version's text form, not its fields in memory, and returns the digest as hexadecimal.
 */
#include "Shared/Portable/Vantreel/OpenSSL/ManyVersionSHA1.h"

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"

CopiedUString<UTF8> ManyVersionSHA1(const ManyVersion& version) {
  return HashBytes(SHA1Digest(), FormatManyVersion(version)).ToHex();
}
