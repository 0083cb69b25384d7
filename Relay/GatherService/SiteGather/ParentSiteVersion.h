#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class GatherState;

// The questions to the parent about which version of a site it, or the root server, holds. The
// parent is the "Server1" of the parent settings (ParentRelayConfiguration), read at each
// question. Threads: the caller's; no lock is held.

// Appends the site URL as the query parameter `name`, encoded so that the receiver's
// ParseURLQuery gives back exactly the URL: AppendURLParameter, with every "%" of the URL first
// written "%25" (AppendURLParameter takes a "%" to be escaped already). A site URL comes from a
// client's request, so it can add no parameter of its own.
void AppendSiteURLParameter(URLEncodedData& query, UText<UTF8> name, UText<UTF8> siteURL);

// The site version of a reply's header `headerName` (first value, letter case of the name
// ignored): ExceptionPL "Parent response did not contain a site version" for an absent or empty
// value, NotANumeral or NumeralTooLarge for one that is not an unsigned 32-bit decimal number.
std::uint32_t ReadSiteVersionHeader(const HTTPHeaderMap& headers, UText<UTF8> headerName);

// GET "{Server1}/cgi-bin/qzenterprise/vydgathermirror.exe/{command}?url={site URL}&useCRC={0|1}"
// without extra headers, with default options but the deadline of an exchange a client waits for
// (kClientWaitDeadline), any status recorded within the default answer limit; answers the first value of
// the reply header `headerName` (letter case ignored). An absent or empty value raises ExceptionPL
// "Parent response did not contain a site version"; transport failures are the requester's.
CopiedUString<UTF8> QueryParentSiteVersion(UText<UTF8> siteURL, UText<UTF8> command,
                                           UText<UTF8> headerName, bool useCRC,
                                           HTTPRequester& requester);

// "-siteversion", header "x-vyd-siteversion", parsed as an unsigned 32-bit decimal number. Any
// failure (a stop included) logs "GetExpectedVersionOfParent Error: {text}" on critical and
// raises UnableToGetVersionFromParent.
std::uint32_t GetExpectedVersionOfParent(UText<UTF8> siteURL, bool useCRC,
                                         HTTPRequester& requester);

// "-rootversion", header "x-vyd-rootserver-siteversion", parsed the same way. Any failure logs
// "GetCurrentVersionFromRoot Error: {text}" on critical and answers the gather state's parent
// version of the site instead (its CRC when useCRC is set; asked of the parent when the cached one
// is old), which raises NoSiteIDMatchesURL for an unmapped site.
std::uint32_t GetCurrentVersionFromRoot(UText<UTF8> siteURL, bool useCRC, GatherState& gatherState,
                                        HTTPRequester& requester);
