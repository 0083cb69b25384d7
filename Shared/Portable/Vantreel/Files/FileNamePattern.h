#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// Whether a file name matches a wildcard pattern, as directory listings filter their entries: '*'
// matches any run of bytes (none included), '?' exactly one UTF-8 character, ASCII letters match
// ignoring case, and every other byte only itself ('[' and '\' included: there are no classes and
// no escapes). The pattern "*.*" matches every name, with or without a dot. Threads: pure.
bool MatchesFileNamePattern(UText<UTF8> pattern, UText<UTF8> name);
