#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The short pages of the diagnostics plug-in besides the diagnostics page itself, and the answers
// it gives in place of a page. Texts are the program's own and are not escaped. Threads: any.

// The login form, posting "password" and the hidden "rnd" (the login token) to "/rd". A notice
// (why the last login failed) stands in a paragraph above the prompt; without one the form has
// none. Its texts, the notice among them, may be replaced by the current FormatOverrideContext.
CopiedUString<UTF8> RenderDiagnosticsLoginPage(UText<UTF8> loginToken,
                                               UText<UTF8> notice = UText<UTF8>());
// The page shown while the setting Diagnostics/Enable is 0.
CopiedUString<UTF8> RenderDiagnosticsDisabledPage();

// The notices of the login form after a wrong password and after a login of a blocked address.
inline constexpr UText<UTF8> kWrongPasswordText = "Wrong password.";
inline constexpr UText<UTF8> kLoginBlockedText = "Too many failed logins; try again later.";
// A password login over plain HTTP from another machine (403, text/plain).
inline constexpr UText<UTF8> kLoginNeedsHTTPSText = "The diagnostics login needs HTTPS.";
// A page asked for by another machine while no password is configured (403, text/html).
inline constexpr UText<UTF8> kNoPasswordRemotePage =
    "<html><body>RelayDiagnostics has no password: it is shown on the relay's own machine "
    "only.</body></html>";
// The queues were emptied.
inline constexpr UText<UTF8> kQueuesCleanedText = "Query Queues correctly cleaned up.";
// "cleanQC" by any method but POST (405, text/plain).
inline constexpr UText<UTF8> kCleanNeedsPostText = "cleanQC needs POST.";
// The body of a failure while answering (500, text/plain); the failure goes to the log.
inline constexpr UText<UTF8> kInternalErrorText = "Internal error: see the relay log.";
// "cleanQC" from a request that is not the operator's (403, text/plain).
inline constexpr UText<UTF8> kCleanNeedsOperatorText =
    "cleanQC needs a same-origin request of a diagnostics session.";
