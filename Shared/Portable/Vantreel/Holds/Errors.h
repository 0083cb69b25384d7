#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of what requests hold (HoldLedger.h).

// Marks a failure that refuses a request, or ends it, for what others hold of a shared resource
// (a ledger's take-back, a resource full or its share spent): it may succeed later, and a busy
// answer to it tells its client when to try again (FailureAnswer::retryLater). Mixed into the
// failure class beside its exception base.
class ShareRefusal {
 public:
  virtual ~ShareRefusal() = default;
};

// A request's hold saw no useful work for HoldLedger::kUsefulWindow (a body whose sections store
// nothing, whose inflated text does not grow), or another address's request took it back while
// the request could not go on without it: the request is ended and gives back all it held, and
// its sender may try again later (a busy server's answer).
class HoldEnded : public NonDumpableDebuggableException, public ShareRefusal {};
