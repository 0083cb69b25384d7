#pragma once
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the report road's buffers.

// A fast result does not fit the query result queue now: what is queued and what other requests
// are collecting leave too little of ResultsMemoryLimit. It may fit later.
class QueryResultQueueFull : public NonDumpableDebuggableException, public ShareRefusal {};
// A fast result is heavier than the query result queue could ever hold (ResultsMemoryLimit), or
// larger than a batch to the parent could carry (the HTTP body size limit).
class QueryResultTooLarge : public NonDumpableDebuggableException {};
