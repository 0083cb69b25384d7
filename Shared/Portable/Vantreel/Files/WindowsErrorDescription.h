#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The description of an errno value in file and socket error messages:
// "Windows Error 0x{e}%: {s}", e the code in lower-case hexadecimal without leading zeros and s its
// WindowsErrorText ("Windows Error 0x2%: No such file or directory"). The "%" belongs to the text.
// Thread-safe.
CopiedUString<UTF8> WindowsErrorDescription(std::uint32_t code);
