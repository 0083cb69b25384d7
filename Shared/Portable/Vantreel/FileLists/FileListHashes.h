#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The digest lists of file-list entries: at most one value per algorithm, in the order read.
// Threads: pure functions over the caller's lists.

// Reads a "hashinfo" value, an algorithm name and a hexadecimal digest parted by "," (blanks around
// either are ignored: " sha256 , ab12 "), into the list. Anything but two non-empty pieces raises
// BadHashInfo; a bad digest raises InvalidHexDigit. A name DigestNIDFromName does not know
// ("whirlpool") is ignored, and so is a digest of an algorithm the list already holds: the first
// wins. A digest over 64 bytes is kept as an empty value of its algorithm.
void AddHashInfo(UText<UTF8> text, std::vector<OpenSSLHashValue>& list);
// Whether the list holds a SHA-1 value.
bool HashListHasSHA1(const std::vector<OpenSSLHashValue>& list) noexcept;
// The same number of values, equal pair by pair in order (OpenSSLHashValue's equality, so an
// empty value equals nothing).
bool HashListsEqual(const std::vector<OpenSSLHashValue>& a,
                    const std::vector<OpenSSLHashValue>& b) noexcept;
