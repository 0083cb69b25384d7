#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of what requests hold (HoldLedger.h).

// A request's hold saw no useful work for HoldLedger::kUsefulWindow (a body whose sections store
// nothing, whose inflated text does not grow), or another address's request took it back while
// the request could not go on without it: the request is ended and gives back all it held, and
// its sender may try again later (a busy server's answer).
class HoldEnded : public NonDumpableDebuggableException {};
