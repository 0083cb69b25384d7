#pragma once
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The target of a relative reference against a base URL (strict: a reference with a scheme is
// never relative), built in a URLBuilder and rendered by its ToText, so a path under a host loses
// its dot segments and an empty query is not written. Throws what the builder's setters throw
// (URLEncodedDataNonAscii for user information of 0x80 and above).
CopiedUString<UTF8> ResolveURL(const URLInfo& reference, const URLInfo& base);

// The path without "." and ".." segments. A ".." removes the output's last segment together with a
// "/" that ends it, so an empty segment and the one before it go at once ("/a//../b" gives "/b");
// otherwise as usual: "/a/b/c/./../../g" gives "/a/g", "mid/content=5/../6" gives "mid/6".
CopiedUString<UTF8> RemoveDotSegments(UText<UTF8> path);
