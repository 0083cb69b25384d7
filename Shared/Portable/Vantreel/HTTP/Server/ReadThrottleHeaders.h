#pragma once
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottleOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The throttling a request asks for in its headers (the first value of each, names ignoring case),
// as the server reads it when it queues an answer:
// - "x-vyd-download-bytespersecond": the fixed rate, shared within the group;
// - "x-vyd-download-throttlegroup": the group, the value as it stands, except that "ipaddress" in
//   any case becomes the client's address as text (so all downloads of one client share a rate);
// - "x-vyd-dynamic-enabled": dynamic throttling when its value is a number other than 0;
// - "x-vyd-dynamic-maxbytespersecond", "x-vyd-dynamic-minbytespersecond": the dynamic rate's
//   ceiling and floor;
// - "x-vyd-dynamic-percentage": the share of the measured link, 100 for anything above.
// Numbers are decimal digits only; an absent value, one that is not a numeral and one above
// 2^63 - 1 give 0 (none). Never raises for what the request holds. Threads: pure functions.
DownloadThrottleOptions ReadThrottleHeaders(const HTTPHeaderMap& headers, const IPAddress& client);

// The group alone, as above; empty when the request names none.
CopiedUString<UTF8> ThrottleGroupOfRequest(const HTTPHeaderMap& headers, const IPAddress& client);
