#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/UText.h"

// A host:port text as the literal part of a connect-list pattern: "$", "(", ")", "*", "+", "?",
// "\", "^" and "|" are dropped, ".", "[" and "]" get a backslash before them, every other byte
// stays. The pattern is only written to the log; matching (ConnectList) compares texts.
std::string EscapeHostPort(UText<UTF8> text);
// Whether EscapeHostPort drops the byte.
bool IsDroppedFromHostPort(char byte) noexcept;
