#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Lower-casing of UTF-8 text with ICU's root-locale case mapping ("ÀÉB" gives "àéb"; the result may
// differ in length from the input). Empty text gives empty text without calling ICU. A failure of
// ICU is thrown as its ICUResult ("ucasemap_open", "ucasemap_utf8ToLower"); ill-formed bytes are
// passed through as ICU does. Threads: each call opens its own case map; any thread may call.
AutoUString<UTF8> LowerCaseUTF8(UText<UTF8> text);
// The same as a stored copy.
CopiedUString<UTF8> TextToLowerCase(UText<UTF8> text);
