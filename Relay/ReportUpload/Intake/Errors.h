#pragma once
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of report intake. Decoding also raises the byte pipeline's NoMoreData and FormatError,
// the container reader's FileStartingBytesNotRecognized, ZlibError and UntrustedByteLimitExceeded,
// and the file errors of the writers; the fast results queue's refusals are the buffer's
// (Buffer/Errors.h).

// A report is wrapped in more than 32 nested archive sections, containers or encrypted envelopes:
// raised on entering the level beyond them, before any byte of it is read. A FormatError, so that
// callers that refuse malformed bodies refuse it with them.
class ReportNestingTooDeep : public FormatError {};

// A request would store more reports, or more bytes, than the report buffer's limits
// (BufferDirectoryMaxCount, BufferDirectoryMaxSize) leave room for: raised before the report that
// would pass them is published (an archive of many small reports, a report that inflates).
class BufferDirectoryOverloaded : public NonDumpableDebuggableException, public ShareRefusal {};
