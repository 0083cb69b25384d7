#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Request URLs as log lines and the request log show them: the password of the user information
// and the values of secret query parameters replaced by "XXXXX". Threads: pure functions.

// True when the name, ignoring ASCII case, contains "pass", "pwd", "secret" or "token", or is
// "savedreportcode" ("UserPassword", "domainpass", "PWD", "SavedReportCode", "api_token").
bool IsSecretParameterName(UText<UTF8> name) noexcept;

// The user information's password (after its first ":") becomes "XXXXX":
// "http://user:pw@host/" gives "http://user:XXXXX@host/". Apart from that, a URL without "?" is
// returned as it is. Otherwise its query is split with ParseURLQuery and
// written again, pair by pair, with AppendURLParameter: a secret parameter's value as "XXXXX", any
// other the decoded value encoded again. What comes before the query and the fragment stay as they
// were. A name without "=" that was followed by another parameter does not appear, and a last one
// gets "=": "/x?a=1&UserPassword=p&last" gives "/x?a=1&UserPassword=XXXXX&last=".
CopiedUString<UTF8> MaskedRequestURL(UText<UTF8> url);

// A URL as messages and log lines may show it: the password of the authority's user information
// ("user:password@") replaced by "XXXXX" ("http://u:secret@h/p" gives "http://u:XXXXX@h/p"); a URL
// without user information or without a password in it is returned as it is.
CopiedUString<UTF8> MaskURLPassword(UText<UTF8> url);
// The URL up to its query or fragment, its password masked as MaskURLPassword does: the resource a
// line about an exchange names, whatever the request carried in its query
// ("http://u:pw@h/p?Password=x#f" gives "http://u:XXXXX@h/p").
CopiedUString<UTF8> MaskedResourceURL(UText<UTF8> url);
// The URL without the user information of its authority, "@" included ("http://u:p@h/x" gives
// "http://h/x").
CopiedUString<UTF8> URLWithoutUserInfo(UText<UTF8> url);
