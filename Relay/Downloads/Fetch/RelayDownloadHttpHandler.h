#pragma once
#include <cstdint>
#include <exception>
#include <optional>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/HTTP/HttpHandlerBase.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class DownloadJobProgress;
class DownloadState;
class Interruptor;

// The first, last and total byte of a "content-range" answer.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
// "bytes {first}-{last}/{total}" ("bytes " in that case), three complete unsigned decimal numbers
// with last + 1 == total (the range reaches the end of the file); BadContentRangeHeader otherwise.
ContentRange ParseContentRange(UText<UTF8> value);

// The size a download must have when it is known before any answer: a dynamic target's, or the
// "Size" stored for an indexed one; nothing for a URL request or an indexed download without one.
std::optional<std::uint64_t> ExpectedDownloadSize(const DownloadRequestTarget& target,
                                                  DownloadState& state);

// What one attempt may write besides its download's own size: the bound of a download of unknown
// size, and the room on the volume shared by every writer of outside bytes (borrowed, it outlives
// the attempts).
struct DownloadWriteLimits {
  std::uint64_t unknownSizeBytes = 0;
  VolumeRoom& room;
};

// Receives the answer to one attempt of a relay download and turns it into the progress file and
// a digest. Every refusal comes before the file is opened, so a refused answer leaves the progress
// file as it was:
// - Status: any code but 200 and 206 raises UnexpectedHTTPResponse with the standard phrase of the
//   code (HTTPReasonPhrase, empty for codes it does not name, 416 among them).
// - Head: with "content-range:" the range must start at the resume offset, and its total is the
//   size; without it, "x-vyd-downloadservice-contentlength:" (a decimal number, else
//   BadContentLengthHeader) is the size, else "content-length"; without a range the whole file
//   comes, so writing starts at byte 0. The size must be the target's (dynamic) or the stored one
//   (indexed, when stored), else DownloadSizeFailure; an indexed download stores it as its
//   "ContentLength". An empty header value counts as absent.
// - Body: written from byte 0 into the truncated (or created) file and digested with the target's
//   first hash's algorithm (SHA-1 when it names none); or from the resume offset into the existing
//   file, undigested. An open failure raises RelayDownloadHttpError.
// - Bounds (DownloadWriteLimits): the file may reach the download's size and no further, whatever
//   the head said or left out (no length, chunked, a range whose body runs on): the target's size
//   (dynamic) or the stored one (indexed), else the size the head announced, else the bound of a
//   download of unknown size, which a URL request never passes. A block that would take the file
//   past it raises DownloadBodyTooLong before a byte of it is written. Each block is asked of the
//   volume's room (VolumeWriteRoom, up to what is left of the size): when the room promised to
//   all writers would leave less free space than report intake's margin, DownloadVolumeTooFull.
//   So a crowd of transfers and gathers stays above the margin together; the handler gives its
//   room back at its next reading and at its end.
// - Progress: a DownloadJobProgress given is told each body's start (whether the whole file came
//   for an attempt that resumed, where the file ends, its bound) and each block written.
// The handler runs inside the HTTP client's callbacks, which turn every exception into a transfer
// error of their own; the first exception the handler raised is kept
// (Failure) to be raised again once the request has failed, so its class reaches the caller.
// Ownership: borrows the download state, the interruptor and the limits' pointers, which outlive
// it. Threads: the transfer thread only; the promised count is shared with other transfers.
class RelayDownloadHttpHandler : public HttpHandlerBase {
 public:
  RelayDownloadHttpHandler(const DownloadRequestTarget& target, UText<UTF8> url,
                           const FileLocation& progressFile, DownloadState& state,
                           Interruptor& interruptor, std::uint64_t resumeOffset,
                           const DownloadWriteLimits& limits,
                           DownloadJobProgress* progress = nullptr);

  UText<UTF8> RequestURL() override { return url_.Text(); }
  void Status(std::int32_t code) override;
  void ContentLength(std::uint64_t length) override;
  void Head(UText<UTF8> head) override;
  void HeadEnd() override {}
  void BodyBegin() override;
  void BodyData(const char* begin, const char* end) override;
  void BodyEnd() override;
  void CheckForStop() override;

  // The digest of the body when it was written from byte 0, else nothing.
  std::optional<OpenSSLHashValue> TakeDigest();
  // Where writing started (0 once the server sent the whole file).
  std::uint64_t ResumeOffset() const noexcept { return resumeOffset_; }
  // The first exception the handler raised, or null.
  std::exception_ptr Failure() const noexcept { return firstFailure_; }

 private:
  // Runs one step, keeping the first exception it raises.
  template <class Step>
  void Guarded(Step step);
  void CheckReceivedSize(std::uint64_t total);
  void OpenProgressFile();
  // The most bytes the file may hold, once the head is in.
  std::uint64_t MostBytes() const;

  DownloadRequestTarget target_;
  CopiedUString<UTF8> url_;
  FileLocation progressFile_;
  DownloadState* state_;
  Interruptor* interruptor_;
  DownloadJobProgress* progress_;
  std::optional<std::uint64_t> contentLength_;
  std::uint64_t resumeOffset_;
  // The offset the attempt asked from.
  const std::uint64_t askedFrom_;
  // The size the head announced (range total, service length or content length).
  std::optional<std::uint64_t> announcedSize_;
  DownloadWriteLimits limits_;
  // Set at BodyBegin: the file's end, its bound, and this attempt's share of the volume's room.
  std::uint64_t fileEnd_ = 0;
  std::uint64_t mostBytes_ = 0;
  std::optional<VolumeWriteRoom> room_;
  WindowsPlatform::FileWritingPath file_;
  std::optional<OpenSSLHashReceiver> digest_;
  DataTee2 tee_;
  // BodyData asks room_ for each block itself, with what is left of the size, before the sink.
  WriteRoom::Uncounted takenInBodyData_;
  FileDataSink fileSink_{takenInBodyData_};
  std::exception_ptr firstFailure_;
};
