#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// The host and port of a text such as a Host header value, a CONNECT target or a connect-list
// entry. The caller puts the default port into `port` first; `host` and `port` come back as ranges
// into `text` (or "443" for an "https" scheme, or the caller's default). Never fails.
//   1. A scheme ("x://") is removed; exactly "https" (case counts) sets the port to "443".
//   2. A host that starts with "[" (an IPv6 literal) keeps everything up to and including its "]";
//      a port follows only after "]:". Without "]", or when "]" is followed by anything but ":",
//      the whole text is the host.
//   3. Otherwise the last ":" splits host and port (the port may be empty); without one the text is
//      the host.
// Nothing else is examined: a path after the port stays in the port ("443/x").
void SplitHostPort(UText<UTF8> text, UText<UTF8>& host, UText<UTF8>& port);
