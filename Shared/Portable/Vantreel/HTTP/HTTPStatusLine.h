#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// Reading an HTTP status line such as "HTTP/1.1 200 OK\r\n": "HTTP/" in any letter case, the
// version up to the first blank (space or TAB), blanks, the code's digits, blanks, and the reason
// up to CR, LF or the end.

// The code; NoHTTPStatusCode when the line does not begin with "HTTP/", NotANumeral when no digit
// follows the version, NumeralTooLarge beyond 32 bits.
std::uint32_t ParseHTTPStatusCode(UText<UTF8> line);
// The reason (a range of the line); empty when the line does not begin with "HTTP/".
UText<UTF8> ParseHTTPStatusReason(UText<UTF8> line) noexcept;
