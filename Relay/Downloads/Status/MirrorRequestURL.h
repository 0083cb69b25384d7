#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// What a request URL of the download status plug-in asks for. Threads: pure functions.

enum class MirrorCommand : std::uint32_t {
  kStatusPage,
  kCompressedTextReport,
  kRetry,
  kTextReport,
  kVersion,
  kInvalid,
};

// The command of the URL's last path segment, percent-decoded and lower-cased: "" (a path ending
// with "/"), "-report", "vydmirrorrequest" and "vydmirrorrequest.exe" the status page,
// "-compressedtextreport", "-retry", "-textreport", "-version"; anything else, and a URL without
// path, kInvalid.
MirrorCommand FindMirrorCommand(UText<UTF8> requestURL);
// The action ID of a retry: the last "id" parameter of the query (name in any ASCII case), a
// decimal number from 0 to 4294967295, each action the status page lists (0 among them, the
// dynamic downloads asked without an action). MirrorDownloadError "Missing required parameter(s)."
// without query, "Missing action id." without the parameter or with an empty value, "Invalid
// action id." for a value that is not such a number (all of code 14).
std::uint32_t ParseRetryActionID(UText<UTF8> requestURL);
// The plug-in's own path as the retry links start it, escaped for HTML: "/" and each decoded path
// segment but the last, then the last when it is "vydmirrorrequest.exe" (any ASCII case). Empty
// for a URL without path segments.
CopiedUString<UTF8> MirrorRetryBase(UText<UTF8> requestURL);
