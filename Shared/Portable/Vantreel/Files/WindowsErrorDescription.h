#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The description of an errno value in file error messages: the system's words for it
// (SystemErrorWords, "No such file or directory (errno 2)"). Thread-safe.
CopiedUString<UTF8> WindowsErrorDescription(std::uint32_t code);
