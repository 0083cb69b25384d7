/*
 * Hands the wording of error codes over to SystemErrorWords unchanged.
 */
#include "Shared/Portable/Vantreel/Files/WindowsErrorDescription.h"

#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"

CopiedUString<UTF8> WindowsErrorDescription(std::uint32_t code) { return SystemErrorWords(code); }
