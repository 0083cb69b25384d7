#pragma once
#include <optional>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The path of a request target as the server routes it: the URL's path (URLInfo::Path, without
// query and fragment, not decoded) when it begins with "/" ("/a/b" of "/a/b?x=1" or of
// "http://h/a/b"). None for a target without such a path: "*" alone, a host and port
// ("h:443"), a name whose first "/" is not its first character ("a/b"), an absolute URL without a
// "/" after its authority ("http://h"). The path lies inside the target's text.
// Threads: a pure function.
std::optional<UText<UTF8>> RequestTargetPath(UText<UTF8> target) noexcept;
