#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the report road's forwarding. Posting also raises the HTTP client's failures
// (UnexpectedHTTPResponse for an answer that is a failure of the parent, curl::Error,
// HTTPAnswerTooLarge) and the file errors.

// The parent refused the posts of the road itself (its path, trust, a proxy's credentials), or
// refused fresh posts of networks it had taken posts of (or of the relay's own machine) while it
// took nothing, in two cycles: what is at fault is the road to it, not what was posted, and
// everything stays (HeldApartItems.h). Its message is the refusal's ("Unexpected HTTP response:
// 404 Not Found", "Forwarded results document rejected by parent."); `status` is the refusal's
// status, 200 for an answer without the acceptance header.
class ParentRefusesBatches : public NonDumpableExceptionPL {
 public:
  ParentRefusesBatches(std::int32_t status, UText<UTF8> refusal)
      : NonDumpableExceptionPL(refusal), status_(status) {}
  std::int32_t Status() const noexcept { return status_; }

 private:
  std::int32_t status_;
};

// The parent asked the road to slow down (408, 429 or 503: ParentAnswerMeaning.h): nothing it was
// posted is held against anyone, everything stays, and the road waits. Its message is the
// answer's ("Unexpected HTTP response: 429 Too Many Requests"); `retryAfter` the wait its
// Retry-After asked for, in microseconds (none: it named none).
class ParentAsksToSlowDown : public NonDumpableExceptionPL {
 public:
  ParentAsksToSlowDown(std::int32_t status, UText<UTF8> answer,
                       std::optional<std::int64_t> retryAfter)
      : NonDumpableExceptionPL(answer), status_(status), retryAfter_(retryAfter) {}
  std::int32_t Status() const noexcept { return status_; }
  std::optional<std::int64_t> RetryAfter() const noexcept { return retryAfter_; }

 private:
  std::int32_t status_;
  std::optional<std::int64_t> retryAfter_;
};

// A refused batch was not set aside: the batches set aside would then hold more than their bound,
// half of the report buffer's limits (SetAsideBatches.h).
class SetAsideBoundReached : public NonDumpableExceptionPL {
 public:
  explicit SetAsideBoundReached(UText<UTF8> text) : NonDumpableExceptionPL(text) {}
};

// The forwarders' parent relay URL (ParentRelayURL of PostResults) is empty: nothing can be posted,
// and what waits is kept for a parent to come. "parent relay URL is not set".
class ReportParentURLNotSet : public NonDumpableExceptionPL {
 public:
  ReportParentURLNotSet() : NonDumpableExceptionPL("parent relay URL is not set") {}
};
