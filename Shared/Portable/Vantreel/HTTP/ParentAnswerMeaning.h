#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// What an answer of the parent means, by its status: the one reading that every road up the tree
// shares (the parent requester, its failure log and the report forwarders), so that a status
// means one thing wherever it comes back.
// - kTaken: 200 to 299. A road may ask more of it (the report forwarders take a post only with
//   "x-tarvok-itclient-status: 1", and read any other answer 2xx as kRefusesContent).
// - kRefusesContent: 400, 413, 415 and 422: the parent judged what was posted and refuses it; a
//   post of other content may pass. The only answer that is held against what was posted, and so
//   against whoever posted it.
// - kSlowsDown: 408 (a front end that waited too long for the request), 429 and 503: the parent
//   asks the road to come back later, its Retry-After saying when (RetryAfterDelay). Nothing was
//   judged: everything is kept, nothing is held against anyone, and the road posts again at the
//   pace the parent asks: kept after a take for 429 (a limit on this relay's rate), ended by the
//   first take for 408 and 503 (busy for now: a take says it has room again; PaceOutlivesATake).
// - kRefusesRoad: every other status from 300 to 499 (401, 403, 404, 405, 407, ...): about the
//   road itself (its path, the parent's trust in this relay, a proxy's credentials), never about
//   what was posted: said with the setting that names the parent.
// - kFails: every other status (500 and above but 503, and anything below 200): the parent failed.
// Threads: plain functions.
enum class ParentAnswer { kTaken, kRefusesContent, kSlowsDown, kRefusesRoad, kFails };

ParentAnswer ParentAnswerOf(std::int32_t status) noexcept;

// What a refusal (of the content or of the road) usually points at, for the line that tells an
// administrator what to check: a wrong path (404, 405), a proxy asking for credentials (407), the
// parent's trust in this relay (401, 403), a body above the parent's limit (413: the one refusal
// that is about size, which a road learns from), an answer 2xx that a road does not take as
// accepted (it lacks what the road asks of it), or anything else (the parent's own log says).
enum class RefusalCause { kPath, kProxyCredentials, kTrust, kBodySize, kNotAccepted, kOther };

RefusalCause RefusalCauseOf(std::int32_t status) noexcept;

// Whether the pace a request to slow down sets is kept once the parent takes a post: for 429 (the
// parent limits how often this relay posts), not for 408 and 503 (the parent was busy and, taking
// a post, has room again). False for every status that is no request to slow down.
bool PaceOutlivesATake(std::int32_t status) noexcept;

// Whether a road that judges the parent's answers itself (HTTPRequestOptions::callerJudgesRefusals)
// says the answer: a refusal of the content or of the road, or a request to slow down. The parent
// requester says the others (ParentFailureLog.h).
bool IsJudgedByTheRoad(ParentAnswer answer) noexcept;

// The wait, in microseconds, that a "Retry-After" value asks for at `now`: delay-seconds (1*DIGIT,
// at most kMostRetryAfter) or an HTTP date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT",
// 0 when it has passed), blanks around either allowed; none for anything else (an empty value, a
// sign, another date form, a field out of range).
std::optional<std::int64_t> RetryAfterDelay(UText<UTF8> value, Time now) noexcept;

// The longest wait a Retry-After is read as: a day. A road caps it further by its own schedule.
inline constexpr std::int64_t kMostRetryAfter = 86'400'000'000;
