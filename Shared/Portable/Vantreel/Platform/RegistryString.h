#pragma once
#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Reads a REG_SZ value of the hive files (RegistryKeys.h) with strict checks:
// the key is opened with kRegistryRead, the value measured, a buffer of (bytes + 1) / 2 UTF-16
// units read (so an odd last byte is kept), and the text cut at its first NUL (the stored
// terminator and anything after an inner NUL go). A value of size 0 raises
// Windows::RegistryValueIsEmpty, whatever its type; otherwise a type other than REG_SZ
// (REG_EXPAND_SZ too) raises Windows::WrongRegistryType. A missing key or value raises
// Windows::Error 2; a value that grew between measuring and reading raises Windows::Error 34
// (ERANGE). The key is closed on every path.
CopiedUString<UTF16> ReadRegistryString(RegistryRoot root, UText<UTF8> keyPath,
                                        UText<UTF8> valueName);

// A copy of the text up to (not including) its first NUL; the whole text when it has none.
CopiedUString<UTF16> TruncateAtFirstNul(UText<UTF16> text);
