#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Relay/Interfaces/UploadParentSwitch.h"
#include "Relay/ReportUpload/Forwarding/ForwarderBackOff.h"
#include "Relay/ReportUpload/Uploads/UploadManagerLog.h"
#include "Shared/Portable/Vantreel/Files/ChangeNotificationHandle.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Platform/RetrySchedule.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/BackgroundWorker.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Stopwatch.h"

class HTTPRequester;

// One setting of client settings module "UploadManager", kept with its registry key and read
// again by Refresh; a missing value, or a number that does not parse as an unsigned 32-bit
// decimal, keeps the value it had (the default at first).
class UploadManagerTextSetting {
 public:
  UploadManagerTextSetting(UText<UTF8> application, UText<UTF8> variable, UText<UTF8> defaultValue);
  void Refresh();
  UText<UTF8> Value() const noexcept { return value_.Text(); }

 private:
  CopiedUString<UTF8> key_;
  CopiedUString<UTF8> value_;
};

class UploadManagerNumberSetting {
 public:
  UploadManagerNumberSetting(UText<UTF8> application, UText<UTF8> variable,
                             std::uint32_t defaultValue);
  void Refresh();
  std::uint32_t Value() const noexcept { return value_; }

 private:
  CopiedUString<UTF8> key_;
  std::uint32_t value_;
};

// Sends the complete uploads that wait in the "sha1" folder of the BufferDirectory setting to the
// parent, one file at a time, oldest first, in chunks of the post-file protocol: each file starts
// with a 200-byte chunk and goes on where the parent's "x-vyd-upload-result" says it stands (each
// chunk within the deadline of ExchangeOptions, which grows with the chunk); the file is deleted
// once the parent holds all of it. After a failure (a refused chunk, a failed exchange or any other
// exception) the manager backs off as the report forwarders do: the first retry a little after the
// minimum delay of `backOff`, the delays of a failing streak growing with the time since the
// previous failure up to its maximum delay (RetrySchedule); the streak ends when a chunk past a
// file's first is accepted. A refused chunk restarts its file, six refusals in a row at most: from
// the seventh on, each refusal moves on to the next file, as an exception does at once. Only names
// of 40 lower-case hexadecimal digits are sent; "_" files older than CleanupHours are deleted. The
// folder is listed again on a change, after CleanupHours, or after an error. Nothing is sent while
// the parent relay host is empty.
// Settings (client settings, module "UploadManager"): BufferDirectory, ParentURL (every use),
// ChunkSize, ThrottleKBPS (at construction), CleanupHours (every use).
// Lifetime: the run makes it and hands it to what uses it; the destructor stops and joins the
// worker before anything else goes.
// Threads: the work runs on the worker's thread; SetParentRelayHost and SetRequester only while
// paused (before the first resume, or between a pause and a resume); Status from any thread.
class UploadManager : public BackgroundWorker, public UploadParentSwitch {
 public:
  // A refused file is restarted this many times in a row at most.
  static constexpr std::uint32_t kRestartsInARow = 6;

  // `backOff`: the run gives the report forwarders' (ForwarderBackOffOf their settings). The
  // schedule's jitter takes its bits from `randomBits`; its time is `clock`'s monotonic time.
  UploadManager(UText<UTF8> application, UploadManagerLog& log, bool initiallyPaused,
                const ForwarderBackOff& backOff);
  UploadManager(UText<UTF8> application, UploadManagerLog& log, bool initiallyPaused,
                const ForwarderBackOff& backOff, Clock& clock,
                RandomBitsSource& randomBits = LibcryptoRandomBits());
  ~UploadManager() override;

  bool RequestStop(std::uint32_t seconds) override;
  bool RequestPause(std::uint32_t seconds) override;

  void SetParentRelayHost(UText<UTF8> host) override;
  BackgroundWorker& Worker() override { return *this; }
  // The requester of every chunk, not owned; it must outlive the manager.
  void SetRequester(HTTPRequester& requester) noexcept { requester_ = &requester; }

  std::uint32_t ChunkSize() const noexcept { return chunkSize_.Value(); }
  std::uint32_t ThrottleKBPS() const noexcept { return throttleKBPS_.Value(); }
  CopiedUString<UTF8> Status();

 protected:
  std::uint32_t DoWork() override;
  void SetPaused(bool paused) override;

 private:
  void CheckInterrupt() const;
  bool WaitForBufferChange();
  std::uint32_t BuildFileList();
  std::uint32_t UploadFile();
  bool UploadChunk(std::int32_t status, UText<UTF8> result, const FileItem& item,
                   const FileLocation& responseFile);
  // A failed attempt now: the milliseconds until the next, by the back-off.
  std::uint32_t BackOff();
  CopiedUString<UTF8> ChunkURL(UText<UTF8> value, std::uint64_t start, std::uint64_t end,
                               std::uint64_t size);
  void DropDirectoryWatch() noexcept;
  void SetStatus(UText<UTF8> text, bool error);
  FileLocation UploadFolder();

  Clock& clock_;
  UploadManagerTextSetting bufferDirectory_;
  UploadManagerTextSetting parentURL_;
  UploadManagerNumberSetting chunkSize_;
  UploadManagerNumberSetting throttleKBPS_;
  UploadManagerNumberSetting cleanupHours_;
  CopiedUString<UTF8> parentRelayHost_;
  std::vector<FileItem> files_;
  std::uint32_t index_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t size_ = 0;
  std::uint32_t parentChunkLimit_ = 0;
  std::uint64_t parentRateLimit_ = 0;
  Stopwatch fileStopwatch_;
  std::uint64_t bytesSent_ = 0;
  UploadManagerLog& log_;
  RetrySchedule backOff_;
  // Refusals since a chunk past a file's first was accepted, at most kRestartsInARow.
  std::uint32_t refusalsInARow_ = 0;
  Mutex statusLock_;
  CopiedUString<UTF8> status_;
  bool armed_ = false;
  ChangeNotificationHandle watch_;
  Event wake_;
  HTTPRequester* requester_ = nullptr;
  // A stop, or a pause not yet followed by a resume, was asked for: the step in progress ends.
  std::atomic<bool> stopAsked_{false};
  std::atomic<bool> pauseAsked_{false};
};

// Whether the application's "UploadManager" ParentURL setting (with its default) is non-empty.
bool UploadManagerConfigured(UText<UTF8> application);
// Whether the name is one the manager sends: exactly 40 lower-case hexadecimal digits.
bool IsUploadFileName(UText<UTF8> name) noexcept;
