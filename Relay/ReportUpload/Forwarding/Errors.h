#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the report road's forwarding. Posting also raises the HTTP client's failures
// (UnexpectedHTTPResponse, curl::Error, HTTPAnswerTooLarge) and the file errors.

// The parent answered a batch with 200 but without "x-tarvok-itclient-status: 1": it did not take
// the batch, which stays to be posted again.
class ParentRejectedBatch : public NonDumpableExceptionPL {
 public:
  ParentRejectedBatch() : NonDumpableExceptionPL("Forwarded results document rejected by parent.") {}
};

// The parent refused a batch and has taken none since it refused the one before, or none is left
// to try: what is at fault is the road to it (a wrong path, a proxy's credentials, trust, its body
// limit), not a batch, and every batch stays (ForwarderLoop.h). Its message is the refusal's
// ("Unexpected HTTP response: 404 Not Found", "Forwarded results document rejected by parent.");
// `status` is the refusal's status, 200 for a rejected batch.
class ParentRefusesBatches : public NonDumpableExceptionPL {
 public:
  ParentRefusesBatches(std::int32_t status, UText<UTF8> refusal)
      : NonDumpableExceptionPL(refusal), status_(status) {}
  std::int32_t Status() const noexcept { return status_; }

 private:
  std::int32_t status_;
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
