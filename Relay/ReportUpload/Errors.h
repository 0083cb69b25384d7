#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of report intake. Decoding also raises the byte pipeline's NoMoreData and FormatError,
// the container reader's FileStartingBytesNotRecognized, ZlibError and UntrustedByteLimitExceeded,
// and the file errors of the writers.

// A report is wrapped in more than 32 nested archive sections, containers or encrypted envelopes:
// raised on entering the level beyond them, before any byte of it is read. A FormatError, so that
// callers that refuse malformed bodies refuse it with them.
class ReportNestingTooDeep : public FormatError {};

// A ".pvk" file of the report key directory is not a regular file owned by the relay's account
// with no group or other permission bits; it is not read.
class ReportKeyFileNotPrivate : public NonDumpableDebuggableException {
 public:
  UText<UTF8> Message() const override {
    return "Report key file must be owned by the relay's account and not accessible to others "
           "(mode 0600)";
  }
};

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

// The hash state of a console upload: no upload in progress has the key.
class GUIDNotInHashMap : public NonDumpableDebuggableException {};
// The hash state of a console upload is held by another request's LockedHashSet.
class LockedHashSetInUse : public NonDumpableDebuggableException {};
// The final digest of a LockedHashSet was asked for before its End.
class HashCalculationNotFinished : public DebuggableException {};

// A request of a file upload that cannot be served, with the text its sender is answered.
class UploadRequestError : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// The digest of a complete upload differs from the one its sender declared.
class HashMismatch : public NonDumpableDebuggableException {};
// A complete console upload is not of the size its sender declared.
class FileSizeMismatch : public NonDumpableDebuggableException {};

// A request would store more reports, or more bytes, than the report buffer's limits
// (BufferDirectoryMaxCount, BufferDirectoryMaxSize) leave room for: raised before the report that
// would pass them is published (an archive of many small reports, a report that inflates).
class BufferDirectoryOverloaded : public NonDumpableDebuggableException, public ShareRefusal {};

// A fast result does not fit the query result queue now: what is queued and what other requests
// are collecting leave too little of ResultsMemoryLimit. It may fit later.
class QueryResultQueueFull : public NonDumpableDebuggableException, public ShareRefusal {};
// A fast result is heavier than the query result queue could ever hold (ResultsMemoryLimit), or
// larger than a batch to the parent could carry (the HTTP body size limit).
class QueryResultTooLarge : public NonDumpableDebuggableException {};
