#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// The ways a site gather ends other than by success. The gather state's own failures
// (InvalidActionSiteEpoch among them) are in GatherState/Errors.h.

// Nothing newer to gather; the gather ends quietly. Message: its class name.
class GatherFinishedEarly : public NonDumpableDebuggableException {};
// The gather state has just reset the action-site epoch; the gather ends quietly. Message: its
// class name.
class EpochReset : public NonDumpableDebuggableException {};
// The site folder's mirror directory lock is held elsewhere, or the site is busy.
class GatherFilesInUse : public DebuggableException {};
// The stop event was set while a transfer failed or waited to retry.
class GatherCancelled : public DebuggableException {};
// The owner of an extraction that reads a stream gave it up (the transfer failed, was tried again
// or ended otherwise) while the extraction waited for bytes; it ends the extracting thread.
class ExtractionAbandoned : public NonDumpableDebuggableException {};
// A file to be taken over carries no hash of an allowed algorithm.
class NoValidHashAlgorithm : public DebuggableException {};
// A transfer failed. The message is the caller's ("GetURL failure on {url}: {msg}"); the error
// code is the libcurl code, or 2 for another kind of failure; the HTTP status is the server's
// answer when the failure was one, else 0. Copies keep every field.
class GatherURLFailure : public NonDumpableExceptionPL {
 public:
  GatherURLFailure(UText<UTF8> message, std::int32_t errorCode, std::int32_t httpStatus = 0);
  std::int32_t ErrorCode() const noexcept { return errorCode_; }
  std::int32_t HTTPStatus() const noexcept { return httpStatus_; }

 private:
  std::int32_t errorCode_;
  std::int32_t httpStatus_;
};
// An answer of the parent passed the bound of its kind while it was read (GatherTransfer.h): the
// transfer ended there, nothing of it is kept, and it is never tried again. Error code 2.
class GatherAnswerTooLarge : public GatherURLFailure {
 public:
  explicit GatherAnswerTooLarge(UText<UTF8> message) : GatherURLFailure(message, 2) {}
};
// The failure of a gather's writer whose block the volume's room refused (VolumeWriteRoom):
// GatherAnswerTooLarge with the room's text, so the gather ends as for an answer past its bound
// and removes what it wrote.
[[noreturn]] void RaiseGatherVolumeFull(const FileLocation& location);
// An archived site whose signed list does not vouch for it: the list is of another version than
// the manifest, or a listed file is missing, uncheckable or differs from its hash. The message
// names the site URL and the reason.
class ArchivedSiteNotVerified : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
