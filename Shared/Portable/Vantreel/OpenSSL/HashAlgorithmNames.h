#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The six digest algorithms, known inside the program by their OpenSSL NID (0 = none) and in texts
// by their lower-case names. No other NID is accepted anywhere in the cryptography layer.
// Threads: pure functions over a constant table.

inline constexpr std::int32_t kMD5NID = 4;
inline constexpr std::int32_t kSHA1NID = 64;
inline constexpr std::int32_t kSHA224NID = 675;
inline constexpr std::int32_t kSHA256NID = 672;
inline constexpr std::int32_t kSHA384NID = 673;
inline constexpr std::int32_t kSHA512NID = 674;

// The NID of a name read leniently, or 0: an optional "pgp-" or "rsa-" prefix (ASCII case ignored)
// is skipped; "md5" (case ignored) gives 4; "sha" (case ignored), one optional "-", then exactly
// "1", "224", "256", "384" or "512" give 64, 675, 672, 673, 674. "sha", "sha2", "sha1 " and ""
// give 0. Raises nothing.
std::int32_t DigestNIDFromName(UText<UTF8> name) noexcept;
// "md5", "sha1", "sha224", "sha256", "sha384" or "sha512" (static texts); any other NID raises
// InvalidHashAlgorithmNID.
UText<UTF8> HashAlgorithmName(std::int32_t nid);
// Whether the NID is one of the six.
bool IsKnownHashAlgorithm(std::int32_t nid) noexcept;
// Whether DigestNIDFromName knows the name.
bool IsKnownHashAlgorithmName(UText<UTF8> name) noexcept;
// The NID of a known name; OpenSSLBadHashValueAlgorithm (NID 0) for any other.
std::int32_t HashAlgorithmNIDFromName(UText<UTF8> name);
