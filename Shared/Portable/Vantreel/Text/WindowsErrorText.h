#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The system's text for an error code (an errno value): the C library's message without surrounding
// whitespace, or "unknown error 0x" and the code in lower-case hexadecimal when the C library has
// no name for the code. Never fails except for allocation. Thread-safe.
CopiedUString<UTF8> WindowsErrorText(std::uint32_t code);

// The system's words for an error code in the messages of failures: its WindowsErrorText and the
// number, "No such file or directory (errno 2)".
CopiedUString<UTF8> SystemErrorWords(std::uint32_t code);
