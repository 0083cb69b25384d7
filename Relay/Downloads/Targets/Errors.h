#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

class OpenSSLHashValue;

// Failures of download targets, their text form, the download request file, mirror paths and the
// checks of a finished download.

// A target text that does not parse, or parts that fit none of the three kinds: "Not a download
// request target: {reason}", or "Target {ordinal} is not a download request target: {reason}" for
// the ordinal-th target of a request body; the reason names the field that does not read and why
// (the client's own text is never repeated), or what the parts miss. The only failure of
// ParseDownloadRequestTarget.
class NotADownloadRequestTarget : public NonDumpableExceptionPL {
 public:
  explicit NotADownloadRequestTarget(UText<UTF8> reason, std::size_t ordinal = 0);
  UText<UTF8> Reason() const noexcept { return reason_.Text(); }

 private:
  CopiedUString<UTF8> reason_;
};
// One target text names one digest algorithm twice: "The hash algorithms specified for a
// DownloadRequestTarget must be unique.", the reason of the parser's NotADownloadRequestTarget.
class DownloadRequestTargetHashAlgorithmsNotUnique : public NonDumpableExceptionPL {
 public:
  DownloadRequestTargetHashAlgorithmsNotUnique();
};
// A DownloadRequest reply line that is no reply: a missing "=", an unknown status, or neither an
// action ID with an index, nor an action ID alone, nor a hash. The message is the whole line.
class NotADownloadResponse : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// A DownloadRequest body holds more targets than its reader takes: "A download request holds at
// most {most} targets".
class TooManyDownloadRequestTargets : public NonDumpableExceptionPL {
 public:
  explicit TooManyDownloadRequestTargets(std::size_t most);
};
// A download request file of the wrong form, or targets that cannot be written as one (the
// message is the class name).
class InvalidDownloadRequestFile : public NonDumpableDebuggableException {};
// A part of a mirror path that the path does not have was asked for (the message is the class
// name).
class NoSuchDownloadURLComponent : public DebuggableException {};
// A download state status outside 0 to 6 was named (the message is the class name).
class InvalidDownloadStateStatus : public DebuggableException {};
// A finished download's size is not the requested one: "Requested size {expected} does not match
// actual size {actual}".
class DownloadSizeFailure : public NonDumpableExceptionPL {
 public:
  DownloadSizeFailure(std::uint64_t expected, std::uint64_t actual);
};
// A finished download's digest is not the requested one: "Requested {algorithm} {hex} does not
// match actual {algorithm} {hex}", digests in lower-case hexadecimal.
class DownloadHashFailure : public NonDumpableExceptionPL {
 public:
  DownloadHashFailure(const OpenSSLHashValue& expected, const OpenSSLHashValue& actual);
};
