#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/TemporaryDirectoryLocation.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Threads/Callable.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"

class Interruptor;

// Extracts an archive while it arrives, so that a transfer and the unpacking of what it brings
// overlap: the stream written to the receiver is unpacked by ExtractArchiveEntries (under the
// checks: limit, observer, selector; each block written asked of the room) on a thread of its own
// ("ArchiveExtract") into a scratch
// folder of the unpack parent, made for the stream. The bytes pass through a buffer of
// kBufferBytes: a Write waits while it is full, so the slower side sets the pace and no more than
// the buffer is held.
// A stream is Begin, Write..., End, then Finish, which waits for the extraction to end. Begin may
// come again (a transfer tried again): the extraction under way is given up, its thread joined and
// its folder removed before a new folder and thread start, so nothing of the earlier stream stays.
// Bytes after the archive's end marker are taken and dropped, unless the checks ask that the
// archive end the stream (`endsStream`): then the first of them fails the extraction.
// Failures: Begin raises what making the folder or starting the thread raises. Once the extraction
// failed (ExtractArchiveEntries' failures: UntrustedByteLimitExceeded, FormatError, NoMoreData for
// a stream that ends inside the archive, TooManyArchiveEntries, BytesAfterArchiveEnd, the file
// errors; StopRequest from the interruptor), the next Write raises that failure, so that the
// transfer ends early, and Finish raises it.
// Ownership: the checks' observer and selector, the room and the interruptor are borrowed and must
// outlive the receiver; the folder is the receiver's and goes with it, after its thread was joined.
// Threads: Begin, Write, End, Finish and the destructor on one thread (the transfer's); the
// interruptor is polled before each read of the extracting thread, so it must allow checks from
// another thread (EventInterruptor does); the observer and the selector are called on the
// extracting thread only, and so is the room.
class ExtractingReceiver : public DataReceiver {
 public:
  static constexpr std::size_t kBufferBytes = 4 * 1024 * 1024;

  ExtractingReceiver(const FileLocation& unpackParent, const ArchiveExtractionChecks& checks,
                     WriteRoom& room, Interruptor& interruptor);
  ~ExtractingReceiver() override;
  ExtractingReceiver(const ExtractingReceiver&) = delete;
  ExtractingReceiver& operator=(const ExtractingReceiver&) = delete;

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;
  // Ends the stream (End need not have come), waits until the extraction ended and raises its
  // failure. Without a stream begun it raises NoMoreData, as for an empty archive.
  void Finish();
  // The failure of the extraction when it already failed, else null. Never waits.
  std::exception_ptr Failure();
  // The folder of the stream begun last, which the extraction fills; empty before Begin.
  FileLocation Folder() const;

 private:
  // The extracting thread's body and its reader over the buffer.
  class Extraction;

  // Gives up the extraction under way, if any, and joins its thread.
  void Abandon() noexcept;

  FileLocation unpackParent_;
  ArchiveExtractionChecks checks_;
  WriteRoom& room_;
  Interruptor& interruptor_;
  std::unique_ptr<char[]> buffer_;
  std::optional<TemporaryDirectoryLocation> folder_;
  std::unique_ptr<Extraction> extraction_;
  Thread thread_;

  // The buffer's state, shared with the extracting thread under the lock: `held_` bytes from
  // `readAt_` (wrapping at kBufferBytes).
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t readAt_ = 0;
  std::size_t held_ = 0;
  bool ended_ = false;      // no more bytes will come
  bool abandoned_ = false;  // the owner gave the extraction up
  bool done_ = false;       // the extraction ended, `failure_` says how
  std::exception_ptr failure_;
};
