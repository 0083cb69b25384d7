/*
 * Makes and checks salted password texts and compares secrets through their SHA-256 digests.
 * Making a text draws a salt, hashes it with the password and encodes both; checking decodes the
 * text, takes the salt from its front and repeats the hash. Both directions rely on the same
 * layout and on SaltedDigest, so a change to either makes existing stored texts stop matching.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SaltedPasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <string>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/RandomBytes.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

// Salt and digest make 48 bytes, a multiple of 3, which gives 48 / 3 * 4 = 64 characters. Another
// salt size has to keep the sum a multiple of 3, or the text length is wrong.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = SHA256_DIGEST_LENGTH;
// Base64 of 48 bytes, without padding.
constexpr std::size_t kStoredTextBytes = (kSaltBytes + kDigestBytes) / 3 * 4;

// SHA-256 of the salt followed by the password. The joined copy is wiped.
std::array<unsigned char, kDigestBytes> SaltedDigest(UText<UTF8> salt, UText<UTF8> password) {
  std::string joined;
  // Room for both parts up front keeps the string from reallocating, which would leave password
  // bytes in freed memory that the wipe does not reach.
  joined.reserve(salt.Length() + password.Length());
  joined.append(salt.begin(), salt.end());
  joined.append(password.begin(), password.end());
  const OpenSSLHashValue digest = HashBytes(SHA256Digest(), UText<UTF8>(joined));
  OPENSSL_cleanse(joined.data(), joined.size());
  std::array<unsigned char, kDigestBytes> bytes{};
  const UText<UTF8> digestBytes = digest.Bytes();
  std::copy(digestBytes.begin(), digestBytes.end(), bytes.begin());
  return bytes;
}

}  // namespace

CopiedUString<UTF8> MakeSaltedPasswordHash(UText<UTF8> password) {
  std::array<char, kSaltBytes + kDigestBytes> stored{};
  RandomBytes(stored.data(), kSaltBytes);
  const std::array<unsigned char, kDigestBytes> digest =
      SaltedDigest(UText<UTF8>(stored.data(), stored.data() + kSaltBytes), password);
  std::copy(digest.begin(), digest.end(), stored.begin() + kSaltBytes);
  return ConcatenateText(kSaltedPasswordPrefix,
                         UText<UTF8>(Base64Encode(UText<UTF8>(stored.data(),
                                                              stored.data() + stored.size()))));
}

bool IsSaltedPasswordHash(UText<UTF8> text) noexcept {
  return StartsWithBytes(text, kSaltedPasswordPrefix);
}

bool MatchesSaltedPasswordHash(UText<UTF8> stored, UText<UTF8> password) {
  if (!IsSaltedPasswordHash(stored) ||
      stored.Length() != kSaltedPasswordPrefix.Length() + kStoredTextBytes) {
    return false;
  }
  const ByteVector decoded = Base64Decode(
      UText<UTF8>(stored.begin() + kSaltedPasswordPrefix.Length(), stored.end()));
  // The right number of characters can still decode to fewer bytes, for example when the text ends
  // in padding. The reads of salt and digest below need all 48.
  if (decoded.size() != kSaltBytes + kDigestBytes) {
    return false;
  }
  const char* salt = decoded.data();
  const std::array<unsigned char, kDigestBytes> digest =
      SaltedDigest(UText<UTF8>(salt, salt + kSaltBytes), password);
  return CRYPTO_memcmp(digest.data(), decoded.data() + kSaltBytes, kDigestBytes) == 0;
}

bool SecretsEqual(UText<UTF8> a, UText<UTF8> b) {
  // Hashing brings both inputs to 32 bytes, so secrets of different lengths can be compared over
  // one fixed size.
  const OpenSSLHashValue digestA = HashBytes(SHA256Digest(), a);
  const OpenSSLHashValue digestB = HashBytes(SHA256Digest(), b);
  return CRYPTO_memcmp(digestA.Bytes().begin(), digestB.Bytes().begin(), kDigestBytes) == 0;
}
