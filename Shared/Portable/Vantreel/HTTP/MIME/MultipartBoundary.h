#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The boundaries of written multipart bodies (RFC 2046). Threads: pure functions, except that the
// random ones draw from the process's random generator, which is thread-safe.

// The 73 characters of random boundaries; the hyphen is not among them.
inline constexpr char kMultipartBoundaryAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,./:=?";
// The length of a random boundary.
inline constexpr std::size_t kRandomBoundaryCharacters = 32;

// Raises BadMultipartBoundary unless the text has 1 to 70 characters, does not end with a space
// and holds only digits, ASCII letters, space and the characters ' ( ) + _ , - . / : = ?.
void ValidateMultipartBoundary(UText<UTF8> boundary);

// Writes the prefix into the buffer (cut to its 80 bytes); with "random", then a space when the
// prefix is not empty and min(32, room left) characters of the alphabet chosen by random bytes.
// The result is validated (BadMultipartBoundary); DataOverflow when the space or a random
// character finds the buffer full.
void MakeMultipartBoundary(ConstData<80>& buffer, UText<UTF8> prefix, bool random);
