#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Data/Pair.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Query texts and URL-encoded form bodies as name and value pairs. Threads: pure functions.

using URLQueryPair = Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>;

// One pass over the bytes: "&" or ";" ends a pair; the first "=" of a pair starts its value. A name
// without "=" that is followed by "&" or ";" is dropped; at the end of the text a pair is kept when
// its name or value is not empty (a last name without "=" gives an empty value). Names and values
// are decoded with DecodeQueryComponent. "n&y=2" gives only (y, 2); "a=1;b=%41+c" gives (a, 1),
// (b, "A c"). Never fails.
std::vector<URLQueryPair> ParseURLQuery(UText<UTF8> query);

// Every "+" becomes a blank, then each "%" with two hex digits becomes its byte ("%2b" gives "+");
// a "%" that starts no such escape stays as written, at the end of the text too ("100%").
CopiedUString<UTF8> DecodeQueryComponent(UText<UTF8> text);
