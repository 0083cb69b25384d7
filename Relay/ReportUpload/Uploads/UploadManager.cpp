/*
 * Sends the finished files of the buffer's "sha1" folder to a parent relay, one chunk per POST,
 * and deletes a file once the parent holds all of it. The worker steps through DoWork, which sends
 * one chunk while files_ has entries left and otherwise lists the folder anew; a step returns the
 * milliseconds to wait before the next. index_ and position_ carry the progress between steps, and
 * position_ follows the parent's answers, not what was sent. Stop and pause requests set a flag
 * and an event, so that both a running step and a wait for folder changes end early.
 */
#include "Relay/ReportUpload/Uploads/UploadManager.h"
#include "Relay/ReportUpload/Uploads/UploadResult.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/SharedFileHolders.h"
#include "Shared/Portable/Vantreel/Files/SharedTemporaryFile.h"
#include "Shared/Portable/Vantreel/Files/TextFiles.h"
#include "Shared/Portable/Vantreel/Files/TextScanners.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/WaitFunctions.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kModule = "UploadManager";
constexpr UText<UTF8> kDefaultBufferDirectory =
    "C:\\Program Files\\Tarvok Enterprise\\VYD Server\\UploadManagerData\\BufferDir";
constexpr UText<UTF8> kDefaultParentURL = "/cgi-bin/qzenterprise/postfile.exe";
constexpr std::uint32_t kFirstChunk = 200;
constexpr std::uint32_t kCopyBlock = 1024;
constexpr std::uint64_t kLargestResponseText = 511;
constexpr std::uint32_t kStopSeconds = 30;
// The least wait between two steps, and the longest that a throttle makes.
constexpr std::int64_t kLeastWaitMilliseconds = 100;
constexpr std::uint64_t kMostThrottleWaitMilliseconds = 100'000;

// Each setting has a registry key of its own, whose text ReadSettingText takes from the entry
// "value"; the entry name built here is therefore dropped.
CopiedUString<UTF8> SettingKey(UText<UTF8> application, UText<UTF8> variable) {
  CopiedUString<UTF8> key;
  CopiedUString<UTF8> valueName;
  BuildConfigurationLocation(kClientSettings, application, kModule, variable, key, valueName);
  return key;
}

// Leaves `value` untouched when the read fails; the settings below rely on this to keep their
// default or their last good value.
bool ReadSettingText(UText<UTF8> key, CopiedUString<UTF8>& value) {
  AutoUString<UTF8> text;
  if (!RegistryReadString(RegistryRoot::kLocalMachine, key, "value", text)) {
    return false;
  }
  value = CopiedUString<UTF8>(text.Text());
  return true;
}

std::int64_t CleanupPeriod(std::uint32_t hours) {
  // Widened before the multiplication: 72 hours are 259,200,000,000 microseconds, far beyond 32
  // bits.
  return static_cast<std::int64_t>(hours) * kMicrosecondsPerHour;
}

}  // namespace

void RelayUploadManagerLog::LogDebug(const char* text) {
  LogLine(kDebugChannel, UText<UTF8>("UploadManager: " + std::string(text)));
}

void RelayUploadManagerLog::LogDebugError(const char* text) {
  LogLine(kDebugChannel, UText<UTF8>("UploadManager: " + std::string(text)));
}

UploadManagerTextSetting::UploadManagerTextSetting(UText<UTF8> application, UText<UTF8> variable,
                                                   UText<UTF8> defaultValue)
    : key_(SettingKey(application, variable)), value_(defaultValue) {
  Refresh();
}

// The result is ignored on purpose: a failed read keeps the value from before, which is the
// default until a read succeeds.
void UploadManagerTextSetting::Refresh() { ReadSettingText(key_.Text(), value_); }

UploadManagerNumberSetting::UploadManagerNumberSetting(UText<UTF8> application,
                                                       UText<UTF8> variable,
                                                       std::uint32_t defaultValue)
    : key_(SettingKey(application, variable)), value_(defaultValue) {
  Refresh();
}

void UploadManagerNumberSetting::Refresh() {
  CopiedUString<UTF8> text;
  UInt32 number = 0;
  // Text that is not a valid 32-bit number counts like a missing setting: the number from before
  // stays.
  if (ReadSettingText(key_.Text(), text) && TryParseUInt32(text.Text(), number) == NumeralStatus::kValid) {
    value_ = number;
  }
}

UploadManager::UploadManager(UText<UTF8> application, UploadManagerLog& log, bool initiallyPaused,
                             const ForwarderBackOff& backOff)
    : UploadManager(application, log, initiallyPaused, backOff, CurrentClock()) {}

UploadManager::UploadManager(UText<UTF8> application, UploadManagerLog& log, bool initiallyPaused,
                             const ForwarderBackOff& backOff, Clock& clock,
                             RandomBitsSource& randomBits)
    : BackgroundWorker(initiallyPaused, clock),
      clock_(clock),
      bufferDirectory_(application, "BufferDirectory", kDefaultBufferDirectory),
      parentURL_(application, "ParentURL", kDefaultParentURL),
      chunkSize_(application, "ChunkSize", 131072),
      throttleKBPS_(application, "ThrottleKBPS", 0),
      cleanupHours_(application, "CleanupHours", 72),
      log_(log),
      backOff_(backOff.minimumDelay, backOff.maximumDelay, backOff.interval,
               clock.MonotonicMicroseconds(), clock.MonotonicMicroseconds(), randomBits),
      status_("No Progress") {
  wake_.Reset();
  // Started last, in the body, when all members are built, since the worker thread may use them at
  // once.
  Start();
}

UploadManager::~UploadManager() {
  wake_.Set();
  stopAsked_ = true;
  BackgroundWorker::RequestStop(kStopSeconds);
  // The worker uses this class's members, so it must have ended before they are destroyed; leaving
  // the join to the base destructor would be too late.
  JoinWorkerThread();
}

bool UploadManager::RequestStop(std::uint32_t seconds) {
  // The flag goes before the event. The other way round, the worker could wake, reset the event,
  // find no flag in CheckInterrupt and carry on. RequestPause keeps the same order.
  stopAsked_ = true;
  wake_.Set();
  return BackgroundWorker::RequestStop(seconds);
}

bool UploadManager::RequestPause(std::uint32_t seconds) {
  pauseAsked_ = true;
  wake_.Set();
  return BackgroundWorker::RequestPause(seconds);
}

void UploadManager::SetPaused(bool paused) {
  if (!paused) {
    // Cleared before the base class resumes the worker, which would otherwise be interrupted again
    // at its first CheckInterrupt.
    pauseAsked_ = false;
  }
  BackgroundWorker::SetPaused(paused);
}

void UploadManager::SetParentRelayHost(UText<UTF8> host) { parentRelayHost_ = CopiedUString<UTF8>(host); }

CopiedUString<UTF8> UploadManager::Status() {
  // The worker replaces the text under the same lock, so the caller gets a copy and no reference
  // into status_.
  const CriticalSectionLock hold(statusLock_);
  return CopiedUString<UTF8>(status_.Text());
}

void UploadManager::CheckInterrupt() const {
  if (stopAsked_.load() || pauseAsked_.load()) {
    throw InterruptWorkException();
  }
}

FileLocation UploadManager::UploadFolder() {
  bufferDirectory_.Refresh();
  return PathSettingLocation(bufferDirectory_.Value()).Child(FileName("sha1"));
}

std::uint32_t UploadManager::DoWork() {
  // Without a parent host nothing is listed or sent, even when ParentURL is a complete URL; the
  // step only asks for another look in a second.
  if (parentRelayHost_.IsEmpty()) {
    return 1000;
  }
  // Taken before the call, since both steps change files_ or index_ and the handler below must
  // know which of them failed.
  const bool uploading = index_ < files_.size();
  try {
    return uploading ? UploadFile() : BuildFileList();
  } catch (const InterruptWorkException&) {
    // Not a failure: index_ and position_ stay as they are, so an upload paused between two blocks
    // goes on with the same chunk.
    throw;
  } catch (...) {
    const CopiedUString<UTF8> description = DescribeCurrentException();
    if (uploading) {
      LogLine(kDebugChannel,
              UText<UTF8>("Caught exception from UploadChunk: " + description.Text().StdString()));
      // index_ is checked again because UploadChunk may already have moved it past the last file
      // before the exception.
      const std::string name =
          index_ < files_.size() ? files_[index_].NameText().StdString() : std::string();
      log_.Log("Error uploading file '" + name + "' at position " + std::to_string(position_));
      // An exception gives the file up for this list at once, unlike a refused chunk, which
      // UploadFile tries again first. The file stays on disk for a later listing.
      ++index_;
    } else {
      LogLine(kDebugChannel,
              UText<UTF8>("Caught exception from BuildFileList: " + description.Text().StdString()));
      files_.clear();
      index_ = 0;
      log_.Log("Error building file list for upload");
    }
    position_ = 0;
    // Without a watch the next BuildFileList lists at once instead of waiting for a change, which
    // is how a file given up here is found again.
    DropDirectoryWatch();
    return BackOff();
  }
}

std::uint32_t UploadManager::BackOff() {
  const Time now = clock_.MonotonicMicroseconds();
  backOff_.OnFailure(now);
  const std::int64_t wait = (backOff_.NextAttempt() - now) / kMicrosecondsPerMillisecond;
  // Clamped before the narrowing: an attempt due in 40 ms, or already due, gives 100 ms, and a
  // very long delay cannot wrap round to a short one.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      wait, kLeastWaitMilliseconds, std::numeric_limits<std::uint32_t>::max()));
}

void UploadManager::DropDirectoryWatch() noexcept {
  armed_ = false;
  watch_ = ChangeNotificationHandle();
}

bool UploadManager::WaitForBufferChange() {
  // The first call, and the first after DropDirectoryWatch, does not wait: files already in the
  // folder raise no change. The watch is set up before the caller lists, so a file that arrives
  // during the listing is signalled to the next call.
  if (!armed_) {
    bufferDirectory_.Refresh();
    const FileLocation directory = PathSettingLocation(bufferDirectory_.Value());
    CreateDirectoryChain(directory);
    // Subfolders are included because the files to send lie in "sha1" below the watched directory.
    watch_ = WatchDirectoryChanges(directory, true,
                                   kNotifyChangeFileName | kNotifyChangeSize | kNotifyChangeLastWrite);
    armed_ = true;
    return true;
  }
  cleanupHours_.Refresh();
  const std::array<WaitObject, 2> objects{WaitObject(watch_.Descriptor()),
                                          WaitObject(wake_.Descriptor())};
  // Ends on a folder change, on wake_, or after the clean-up period. The timeout also leads to a
  // listing, so stale files are removed even in a folder where nothing changes.
  const std::uint32_t result = WaitForObjectsChecked(
      objects, TimeoutToMilliseconds(CleanupPeriod(cleanupHours_.Value())));
  if (result == kWaitObject0) {
    bufferDirectory_.Refresh();
    // A watch on a removed directory is of no more use; dropping it makes the next call create the
    // directory and watch it again.
    if (FileAttributes::Read(PathSettingLocation(bufferDirectory_.Value())) == FileAttributes::kMissing) {
      DropDirectoryWatch();
    } else {
      // Asked for the next change before the listing starts, so that a change during the listing
      // is not missed.
      NextDirectoryChange(watch_);
    }
    return true;
  }
  if (result == kWaitObject0 + 1) {
    wake_.Reset();
    // Woken for a stop or pause: no listing, and the CheckInterrupt at the end of BuildFileList
    // throws when the flag is set.
    return false;
  }
  return true;
}

std::uint32_t UploadManager::BuildFileList() {
  files_.clear();
  index_ = 0;
  position_ = 0;
  Stopwatch listing;
  try {
    const bool list = WaitForBufferChange();
    // Started only after the wait, which may last for hours and would distort the pause worked out
    // from the listing time.
    listing.Start();
    if (list) {
      std::vector<FileLocation> stale;
      const FileLocation folder = UploadFolder();
      for (FileLoop loop(folder, "*.*"); loop.HasMore(); loop.Next()) {
        CheckInterrupt();
        const FileItem& item = loop.Current();
        if (!item.IsFound() || item.IsDirectory()) {
          continue;
        }
        const UText<UTF8> name = item.NameText();
        if (!name.IsEmpty() && name.begin()[0] == '_') {
          cleanupHours_.Refresh();
          const std::int64_t age = clock_.WallMicroseconds() - item.LastWriteTime();
          if (age > CleanupPeriod(cleanupHours_.Value())) {
            // Collected now and deleted after the loop, so the folder is not altered while it is
            // being enumerated.
            stale.push_back(item.Location());
          }
        } else if (IsUploadFileName(name)) {
          files_.push_back(item);
        }
      }
      for (const FileLocation& file : stale) {
        CheckInterrupt();
        try {
          DeleteFileItemChecked(file);
        } catch (...) {
          // Tried again at the next listing.
        }
      }
      // The file written longest ago is sent first; files of equal time keep their listing order.
      std::stable_sort(files_.begin(), files_.end(), [](const FileItem& a, const FileItem& b) {
        return a.LastWriteTime() < b.LastWriteTime();
      });
    }
  } catch (const InterruptWorkException&) {
    throw;
  } catch (...) {
    LogLine(kDebugChannel, UText<UTF8>("Caught exception in BuildFileList: " +
                                       DescribeCurrentException().Text().StdString()));
    // A failed listing is dealt with here and takes the ordinary pause of at least a second, so it
    // does not lengthen the back-off that uploads share.
    files_.clear();
    index_ = 0;
    position_ = 0;
    DropDirectoryWatch();
    log_.Log("Error building file list for upload");
  }
  const std::int64_t elapsed = listing.Elapsed();
  // Pauses about a hundred times as long as the listing took, so that listing costs about 1% of
  // the time: 50 ms gives 5000 ms, 3 ms is raised to 1000 ms, and 2 s is cut to 100000 ms.
  const std::int64_t wait = std::clamp<std::int64_t>(100 * (elapsed / 1000), 1000, 100000);
  CheckInterrupt();
  return static_cast<std::uint32_t>(wait);
}

std::uint32_t UploadManager::UploadFile() {
  std::uint64_t chunk = chunkSize_.Value();
  std::uint64_t rate = static_cast<std::uint64_t>(throttleKBPS_.Value()) * 1024;
  if (position_ == 0) {
    fileStopwatch_.Reset();
    fileStopwatch_.Start();
    bytesSent_ = 0;
    // A file starts with a small probe, as the answer tells where the parent's partial file ends.
    // If the parent already holds 300000 bytes, the 200 sent are all that is repeated and the next
    // chunk starts at 300000.
    chunk = kFirstChunk;
  }
  // Zero means that the parent has named no limit. The limit comes from the last accepted answer
  // and stays in force for the files after it.
  if (parentChunkLimit_ != 0) {
    chunk = std::min<std::uint64_t>(chunk, parentChunkLimit_);
  }
  FileItem item;
  // Read afresh for each chunk, because the size in the list may be out of date by now.
  item.Find(files_[index_].Location());
  item.Check();
  size_ = item.Size();
  if (size_ < position_) {
    position_ = 0;
  }
  chunk = std::min(chunk, size_ - position_);
  const std::uint64_t end = position_ + chunk - 1;
  const std::string name = item.NameText().StdString();
  if (position_ == 0) {
    log_.Log("Starting upload of file '" + name + "' of size " + std::to_string(size_));
  }

  // The chunk is copied to a temporary file that serves as the request body, and the inner scope
  // closes the buffered file before the exchange, so it is not held open while the network is
  // slow.
  const SharedTemporaryFile staging;
  {
    WindowsPlatform::FileReadingPath source(item.Location());
    FileReader reader(source, position_);
    WindowsPlatform::FileWritingPath target(staging.Location(),
                                            WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
    FileWriter writer(target, 0);
    bytesSent_ += chunk;
    std::array<char, kCopyBlock> block{};
    for (std::uint64_t left = chunk; left > 0;) {
      CheckInterrupt();
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBlock));
      reader.ReadExactly(block.data(), block.data() + piece);
      writer.Write(block.data(), block.data() + piece);
      left -= piece;
    }
  }
  const FileLocation responseLocation(staging.Location().Text().StdString() + "_reponse");
  const SharingPtr<FileLocation> response = MakeFileDeletingLocation(responseLocation);

  HTTPResponse answer;
  {
    HTTPResponseMaker maker(answer);
    WindowsPlatform::FileReadingPath path(staging.Location());
    FileReader body(path, 0);
    const HTTPHeaderMap noHeaders;
    requester_->Request("POST", ChunkURL(item.NameText(), position_, end, size_), maker, body,
                        body.RecordedSize(), noHeaders, nullptr, false, true, ExchangeOptions());
  }
  WriteTextToFile(answer.Body(), responseLocation);

  std::uint64_t wait = 0;
  if (UploadChunk(answer.StatusCode(), answer.Headers().FindFirst("x-vyd-upload-result"), item,
                  responseLocation)) {
    if (parentRateLimit_ != 0 && parentRateLimit_ < rate) {
      rate = parentRateLimit_;
    }
    if (rate != 0) {
      // Microseconds that the bytes sent so far should have taken at this rate. With 131272 bytes
      // at 65536 bytes per second that is 2003000; if 500000 have passed, the wait is 1503 ms. The
      // comparison below keeps the unsigned difference from wrapping.
      const std::uint64_t expected = (bytesSent_ * 1000 / rate) * 1000;
      const auto spent = static_cast<std::uint64_t>(std::max<std::int64_t>(fileStopwatch_.Elapsed(), 0));
      wait = expected > spent ? (expected - spent) / 1000 : 0;
    }
    // An accepted probe does not count as success. Otherwise a parent that takes the 200 bytes but
    // refuses the larger chunk would clear the counter on every restart, and the file would never
    // be passed over.
    if (position_ != kFirstChunk) {
      refusalsInARow_ = 0;
      backOff_.OnSuccess(clock_.MonotonicMicroseconds());
    }
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(wait, kLeastWaitMilliseconds, kMostThrottleWaitMilliseconds));
  }
  // The first kRestartsInARow refusals restart the file and the next one moves on. The counter
  // then stays at its limit, so each following file gets a single try until an accepted chunk
  // clears it.
  const bool movesOn = refusalsInARow_ == kRestartsInARow;
  refusalsInARow_ = std::min(refusalsInARow_ + 1, kRestartsInARow);
  const std::uint32_t backOff = BackOff();
  // Starts again with the probe, whose answer gives the resume position, so bytes the parent has
  // kept are not sent twice.
  position_ = 0;
  std::string message = "Error uploading file '" + name;
  if (movesOn) {
    message += "', moving to next file in ";
    ++index_;
  } else {
    message += "', restarting in ";
  }
  log_.Log(message + std::to_string(backOff / 1000) + " second(s)");
  return backOff;
}

bool UploadManager::UploadChunk(std::int32_t status, UText<UTF8> result, const FileItem& item,
                                const FileLocation& responseFile) {
  // Necessary but not enough: the upload plug-in answers its own refusals with 200 too, so the
  // result header decides.
  if (status != 200) {
    SetStatus("Error: PostHttp function returned HTTP status code " + std::to_string(status), true);
    return false;
  }
  const UploadResult reply = ReadUploadResult(result);
  switch (reply.kind) {
    case UploadResult::Kind::kNoFirstComma:
      SetStatus("Error: invalid result header in server response (first comma not found)", true);
      return false;
    case UploadResult::Kind::kNoSecondComma:
      SetStatus("Error: invalid result header in server response (second comma not found)", true);
      return false;
    case UploadResult::Kind::kNotSuccess: {
      const FileItem response(responseFile);
      // Only a short body is quoted in the status; one above 511 bytes is passed on as empty text.
      SetStatus(RefusedChunkStatus(response.Size() <= kLargestResponseText
                                       ? ReadTextFile(responseFile, "UTF-8").Text()
                                       : UText<UTF8>())
                    .Text(),
                true);
      return false;
    }
    case UploadResult::Kind::kAccepted:
      break;
  }
  // Reached only for an accepted chunk, so a refusal leaves the limits and the position as they
  // were. The position is the parent's and may differ from the end of the chunk just sent.
  parentChunkLimit_ = reply.chunkLimit;
  parentRateLimit_ = reply.rate;
  position_ = reply.position;
  // Built before a completed file sets position_ back to 0, so the last status shows the full
  // count.
  const std::string progress = item.NameText().StdString() + ": " + std::to_string(position_) +
                               " of " + std::to_string(size_) + " bytes in " +
                               std::to_string(fileStopwatch_.Elapsed() / 1'000'000) + " seconds";
  if (position_ == size_) {
    log_.Log("Successfully uploaded file '" + item.Location().Text().StdString() + "'");
    // Deleted before index_ moves on: if the deletion throws, DoWork skips the file, and a later
    // listing offers it again.
    DeleteFileItemChecked(item.Location());
    ++index_;
    position_ = 0;
  }
  SetStatus(progress, false);
  return true;
}

CopiedUString<UTF8> UploadManager::ChunkURL(UText<UTF8> value, std::uint64_t start,
                                            std::uint64_t end, std::uint64_t size) {
  parentURL_.Refresh();
  std::string url;
  // A setting that begins with "http" is used as the whole address; anything else is a path put
  // after the parent host.
  if (!TextStartsWithIgnoringCase(parentURL_.Value(), "http")) {
    url = parentRelayHost_.Text().StdString();
  }
  url += parentURL_.Value().StdString();
  // The range is first byte, last byte, total, with the last byte included: the probe of a
  // 5000-byte file is "0,199,5000".
  url += "?sha1=" + URLEncodeText(value, HexDigitCharacters()).Text().StdString() + "&range=" +
         std::to_string(start) + "," + std::to_string(end) + "," + std::to_string(size);
  return CopiedUString<UTF8>(UText<UTF8>(url));
}

void UploadManager::SetStatus(UText<UTF8> text, bool error) {
  if (error) {
    // Logged before the lock is taken, so a slow log does not hold up callers of Status.
    log_.LogError(text);
  }
  const CriticalSectionLock hold(statusLock_);
  status_ = CopiedUString<UTF8>(text);
}

bool UploadManagerConfigured(UText<UTF8> application) {
  // The default is not empty, so a missing setting counts as configured; only an empty text stored
  // in the registry turns this off.
  return !UploadManagerTextSetting(application, "ParentURL", kDefaultParentURL).Value().IsEmpty();
}

// Accepts the 40 lower-case hex digits of a SHA-1. Upper-case digits are refused, as are the "_"
// names of partial files, so neither is ever sent.
bool IsUploadFileName(UText<UTF8> name) noexcept {
  return name.Length() == 40 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
