#pragma once
#include "Shared/Portable/Vantreel/Text/ConstData.h"

// The current time as response heads write it. Threads: any thread.

enum class HTTPDateForm {
  kHTTP,    // "Sun, 05 Mar 2017 09:20:30 GMT" (RFC 1123), the Date header
  kOffset,  // "05 Mar 2017 09:20:30 +0000", without the day name
};

// CurrentTime (Time/Clocks.h) in UTC in the given form; the empty text when the time cannot be
// shown (a year above 9999), and a head then has no Date line.
ConstData<29> FormatHTTPDate(HTTPDateForm form);
