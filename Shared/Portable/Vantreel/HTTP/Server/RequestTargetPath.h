#pragma once
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The path of a request target as the server routes and serves it, read once as the request line
// is read; every road (the routes, the static files, the plug-ins) asks this form, never the target.
// The target's path is that of its origin form (every target that begins with "/", up to its query
// or fragment: "/a/b" of "/a/b?x=1", "//a/b" of "//a/b") or of its absolute form (URLInfo::Path:
// "/a/b" of "http://h/a/b"). A target without one has none: "*" alone, a host and port ("h:443"),
// a name whose first "/" is not its first character ("a/b"), an absolute URL without a "/" after
// its authority ("http://h").
// The path is then normalised as two spellings of one URI's path are compared:
// - an escape of an unreserved byte (A-Z a-z 0-9 - . _ ~) becomes that byte; every other escape
//   stays, with upper-case digits ("%2f" is "%2F", never a "/");
// - "." and empty segments go, and ".." takes away the segment before it; a path whose last
//   segment was one of them ends in "/".
// So "/a/./b", "/a//b", "/a/%2E/b", "/a/x/../b", "/%61/b" and "http://h/a/b" are all "/a/b", and
// only "/" and "/a/" keep an empty segment, at the end.
// Raises HTTPRequestError 400 for a path that cannot be normalised: a "%" without two hexadecimal
// digits after it, or a ".." above the root ("/..", "/a/../..").
// The path lies inside the target when it is already normal, as almost every path is (one scan of
// it, nothing copied); otherwise it is written into `normalised`, which must outlive its use.
// Threads: a pure function.
std::optional<UText<UTF8>> RequestTargetPath(UText<UTF8> target, std::string& normalised);
