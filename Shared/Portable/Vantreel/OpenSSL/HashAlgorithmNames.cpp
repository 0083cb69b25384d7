/*
 * Translates between digest names and NIDs over one constant table. Names are parsed by
 * DigestNIDFromName, which reports an unknown name as 0; the yes/no and the throwing lookups by
 * name are thin layers over it. The opposite direction scans the same table by NID.
 */
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"

#include <string_view>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

struct Algorithm {
  std::int32_t nid;
  const char* name;
  std::string_view shaSuffix;  // what follows "sha" (and an optional "-") in a lenient name
};

constexpr Algorithm kAlgorithms[] = {
    {kMD5NID, "md5", {}},          {kSHA1NID, "sha1", "1"},       {kSHA224NID, "sha224", "224"},
    {kSHA256NID, "sha256", "256"}, {kSHA384NID, "sha384", "384"}, {kSHA512NID, "sha512", "512"},
};

}  // namespace

std::int32_t DigestNIDFromName(UText<UTF8> name) noexcept {
  std::string_view rest = name.View();
  if (TextStartsWithIgnoringCase(rest, "pgp-") || TextStartsWithIgnoringCase(rest, "rsa-")) {
    // Both prefixes are four bytes long and only one is removed: "RSA-SHA-256" becomes "SHA-256",
    // then "256", which gives 672.
    rest.remove_prefix(4);
  }
  if (EqualIgnoringAsciiCase(rest, "md5")) {
    return kMD5NID;
  }
  if (!TextStartsWithIgnoringCase(rest, "sha")) {
    return 0;
  }
  rest.remove_prefix(3);
  if (rest.starts_with('-')) {
    rest.remove_prefix(1);
  }
  for (const Algorithm& algorithm : kAlgorithms) {
    // For "sha" or "sha-" nothing is left, and an empty rest would equal the empty suffix of the
    // md5 row; the first test keeps such names from yielding kMD5NID.
    if (!algorithm.shaSuffix.empty() && rest == algorithm.shaSuffix) {
      return algorithm.nid;
    }
  }
  return 0;
}

UText<UTF8> HashAlgorithmName(std::int32_t nid) {
  for (const Algorithm& algorithm : kAlgorithms) {
    if (algorithm.nid == nid) {
      return UText<UTF8>(algorithm.name);
    }
  }
  throw InvalidHashAlgorithmNID(nid);
}

bool IsKnownHashAlgorithm(std::int32_t nid) noexcept {
  for (const Algorithm& algorithm : kAlgorithms) {
    if (algorithm.nid == nid) {
      return true;
    }
  }
  return false;
}

bool IsKnownHashAlgorithmName(UText<UTF8> name) noexcept { return DigestNIDFromName(name) != 0; }

std::int32_t HashAlgorithmNIDFromName(UText<UTF8> name) {
  const std::int32_t nid = DigestNIDFromName(name);
  if (nid == 0) {
    throw OpenSSLBadHashValueAlgorithm(0);
  }
  return nid;
}
