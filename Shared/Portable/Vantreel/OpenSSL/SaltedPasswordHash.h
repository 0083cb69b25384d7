#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Passwords kept at rest and compared without a timing signal. A stored password is the text
// "{sha256}" followed by the Base64 (64 characters) of a 16-byte random salt and the SHA-256 of the
// salt followed by the password's bytes. OpenSSL must have started. Threads: pure functions.

inline constexpr UText<UTF8> kSaltedPasswordPrefix = "{sha256}";

// A new stored form of the password, with a fresh salt.
CopiedUString<UTF8> MakeSaltedPasswordHash(UText<UTF8> password);
// Starts with "{sha256}" (whether or not the rest is well formed).
bool IsSaltedPasswordHash(UText<UTF8> text) noexcept;
// Whether the password is the one the stored form was made of. A stored text that is not a
// well-formed stored form matches nothing. The comparison of the digests takes the same time
// wherever they differ.
bool MatchesSaltedPasswordHash(UText<UTF8> stored, UText<UTF8> password);
// Byte equality of two secrets that takes the same time wherever, and whether, they differ, their
// lengths included (their SHA-256 digests are compared in constant time).
bool SecretsEqual(UText<UTF8> a, UText<UTF8> b);
