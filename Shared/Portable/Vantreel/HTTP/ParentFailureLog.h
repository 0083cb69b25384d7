#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"

// Says in the log, once, that an exchange with the relay's parent failed, for every road that goes
// up the tree: the parent requester notes how each of its requests ended, so a road has nothing to
// write for the parent to be named. The line, on "critical":
//   "Exchange with the parent relay at {url} failed: {words} (setting {setting})"
// with the request's URL without its query and fragment, its password masked ("XXXXX"), the
// transfer's own words: the client's description of its failure ("HTTP Error 7: Couldn't connect
// to server: ...", the TLS reason, "The answer from ... passed its limit of ... bytes"), or "the
// parent answered {status} {reason}"; and the setting that holds that parent, as an administrator
// writes it ("__Relay_Control_Server1"). A failed exchange is one that raised curl::Error (but a
// refusal of the caller's own receiver, 23, or its stop, 42), HTTPAnswerTooLarge,
// HTTPBodySizeLimitReached, the header size limit or UnexpectedHTTPResponse; one that raised
// anything after the parent answered 400 or above; and one the parent answered 500 or above.
// Anything else that a request raises (StopRequest, a receiver's own failure on a good answer)
// says nothing and clears nothing; a request that returned with a status below 500 succeeded.
// Once: a line is said for a URL (without its query, fragment and user information) and a kind of
// failure (the client's code, the status, an answer or head too large) only when that URL has had
// no such line since its last success; a success of the URL lets each of its kinds be said again,
// but an answer about one request, not a failure of the parent (a refusal of its content or its
// road, or a request to slow down, 408, 429 or 503: ParentAnswerMeaning.h), which the URL's other
// requests pass: that is said again only once the URL went kRefusalsQuiet without it, so that a
// parent refusing some requests, or asking for a slower pace, and taking the others says it once
// for the stretch.
// The lines kept are bounded (kKeptLines, the oldest forgotten first), so that a road of many
// URLs (downloads) cannot grow them.
// A request that carries a tally (ParentFailureTally.h: a road of many URLs) says no line of its
// own: its failure, classified as above, is counted in the tally, and its success lets the
// tally's lines of its setting be said again.
// Only the parent's URLs are said: by default those whose host and port (the scheme's port when
// it names none) one of the parent settings (kParentURLSettings) names, read when a failure is to
// be said, and the setting said is the request's road (ParentLoopPolicy::RoadOf); a download's own
// server is not the parent.
// Threads: any number at once; the lock is held only to look up and change the lines kept, never
// while a setting is read or a line written.
class ParentFailureTally;

class ParentFailureLog {
 public:
  // The name of the setting that holds the URL's parent; none when the URL is not the parent's.
  using ParentSetting = std::optional<CopiedUString<UTF8>> (*)(UText<UTF8> url);
  static constexpr std::size_t kKeptLines = 256;
  // How long a URL must go without a refusal of a kind before a success lets it be said again.
  static constexpr std::int64_t kRefusalsQuiet = 600'000'000;

  // Null: the parent settings decide.
  explicit ParentFailureLog(ParentSetting settingOf = nullptr);
  ParentFailureLog(const ParentFailureLog&) = delete;
  ParentFailureLog& operator=(const ParentFailureLog&) = delete;

  // A request to the URL returned; `status` is the status of the parent's last answer (0: none)
  // with its reason phrase; `tally`, the request's (none: the line is this log's). Never raises.
  void NoteAnswer(UText<UTF8> url, std::int32_t status, UText<UTF8> reason,
                  ParentFailureTally* tally = nullptr) noexcept;
  // Inside the handler of `failure`, which a request to the URL raised after the parent's last
  // answer had `status` (0: none). Never raises: the caller rethrows the failure.
  void NoteFailure(UText<UTF8> url, std::int32_t status, UText<UTF8> reason,
                   const std::exception& failure, ParentFailureTally* tally = nullptr) noexcept;

  // Whether the parent requester has said the failure, or says nothing of it on purpose: a failed
  // exchange as above, or the refusal of a parent URL that names this relay, which its policy says
  // once per value (ParentLoopPolicy.h). A road that tries again and again (a scheduled task) lets
  // such a failure go without a line of its own on "critical".
  static bool IsSaid(const std::exception& failure) noexcept;

 private:
  // The failure's kind and words, or false when it is no failure of the exchange.
  // `description`: the failure's (DescribeCurrentException).
  static bool Classify(std::int32_t status, UText<UTF8> reason, const std::exception* failure,
                       UText<UTF8> description, std::string& kind, std::string& words);
  void Say(UText<UTF8> url, const std::string& kind, const std::string& words,
           ParentFailureTally* tally);

  ParentSetting settingOf_;
  // URL (without user information) and kind of each line said.
  SaidOnce<std::pair<std::string, std::string>> said_{kKeptLines};
  // When each URL and kind of refusal came last (the clock's monotonic reading), at most
  // kKeptLines of them.
  MutexGuarded<std::map<std::pair<std::string, std::string>, std::int64_t>> refusedAt_;
};
