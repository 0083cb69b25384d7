#include "Shared/Portable/Vantreel/Platform/HiveStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// The parsed copy of one hive file.
struct CachedHive {
  bool loaded = false;
  HiveFileIdentity identity;
  std::string bytes;
  HiveDocument document;
  // The wall-clock time (ns) at which the bytes were known to be the file's.
  std::int64_t verifiedAtNanoseconds = 0;
  std::uint64_t version = 0;
  // The errno of a file that exists but could not be read; 0 otherwise.
  std::uint32_t readError = 0;
};

// A file modified less than this before it was read may have been edited again within the same
// tick of the file system's clock, leaving its identity as it was: its bytes are compared.
constexpr std::int64_t kRacyNanoseconds = 2000000000;
// A hive is a text file of settings; one larger than this is not read (EFBIG) and never written
// over.
constexpr std::size_t kLargestHiveBytes = 64 << 20;

// The process's wall clock, to compare with the file's times.
std::int64_t WallClockNanoseconds() { return CurrentClock().WallMicroseconds() * 1000; }

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

// By file path; guarded by CacheMutex().
std::map<std::string, CachedHive>& Cache() {
  static std::map<std::string, CachedHive> cache;
  return cache;
}

HiveFileIdentity IdentityOfStat(const struct stat& status) {
  HiveFileIdentity identity;
  identity.exists = true;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.size = static_cast<std::uint64_t>(status.st_size);
  identity.modifiedNanoseconds =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  identity.changedNanoseconds =
      static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  return identity;
}

HiveFileIdentity IdentityOf(const FileLocation& location) {
  struct stat status;
  if (::stat(location.NativePath().begin(), &status) != 0) {
    return HiveFileIdentity{};
  }
  return IdentityOfStat(status);
}

// An flock on the hive's lock file, held until destruction (closing the descriptor releases it).
class HiveFileLock {
 public:
  HiveFileLock(const FileLocation& location, int operation)
      : descriptor_(OpenDescriptor(location.NativePath().begin(), O_RDWR | O_CREAT, 0600)) {
    if (descriptor_.IsEmpty() ||
        RetryOnInterrupt([&] { return ::flock(descriptor_.Get(), operation); }) == -1) {
      error_ = static_cast<std::uint32_t>(errno);
    }
  }

  std::uint32_t Error() const noexcept { return error_; }

 private:
  HandleHolder descriptor_;
  std::uint32_t error_ = 0;
};

void ReportCritical(const std::string& line) {
  if (FoundationLog::IsEnabled(kCriticalChannel)) {
    FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
  }
}

// Reports what keeps the copy's file, or some of its lines, from being read.
void ReportProblems(const FileLocation& location, const CachedHive& cached) {
  const std::string file(location.Text().View());
  if (cached.readError != 0) {
    ReportCritical("Registry file " + file +
                   " cannot be read: " + WindowsErrorText(cached.readError).Text().StdString());
    return;
  }
  if (!cached.identity.exists) {
    return;
  }
  if (!cached.document.IsUsable()) {
    ReportCritical("Registry file " + file + " is not used: its first line is not \"" +
                   std::string(HiveDocument::kFirstLine) + "\"");
    return;
  }
  for (std::uint32_t line : cached.document.UnreadableLines()) {
    ReportCritical("Registry file " + file + ", line " + std::to_string(line) +
                   ": cannot be read; the line is kept and ignored");
  }
}

// Reads the whole file and the identity of what was read. An errno when it cannot be read.
std::uint32_t ReadHiveFile(const FileLocation& location, std::string& bytes,
                           HiveFileIdentity& identity) {
  const HandleHolder file = OpenDescriptor(location.NativePath().begin(), O_RDONLY);
  if (file.IsEmpty()) {
    return static_cast<std::uint32_t>(errno);
  }
  struct stat status;
  if (::fstat(file.Get(), &status) != 0) {
    return static_cast<std::uint32_t>(errno);
  }
  identity = IdentityOfStat(status);
  return ReadToEnd(file.Get(), bytes, kLargestHiveBytes);
}

// Brings the cached copy up to the file's state. `locked` tells that the caller holds the
// exclusive lock; otherwise a read of the file takes the shared lock when it can.
void Refresh(CachedHive& cached, const FileLocation& location, const FileLocation& lockLocation,
             UText<UTF8> hiveName, bool locked) {
  const std::int64_t now = WallClockNanoseconds();
  const HiveFileIdentity identity = IdentityOf(location);
  const bool same = cached.loaded && identity == cached.identity;
  if (same && (!identity.exists ||
               identity.modifiedNanoseconds + kRacyNanoseconds < cached.verifiedAtNanoseconds)) {
    return;
  }
  std::string bytes;
  HiveFileIdentity read;
  std::uint32_t error = 0;
  if (identity.exists) {
    std::optional<HiveFileLock> shared;
    if (!locked) {
      shared.emplace(lockLocation, LOCK_SH);
    }
    error = ReadHiveFile(location, bytes, read);
  }
  const bool sameBytes = error == 0 && read == cached.identity && bytes == cached.bytes;
  if (same && (sameBytes || (error != 0 && error == cached.readError))) {
    cached.verifiedAtNanoseconds = now;
    return;
  }
  cached.loaded = true;
  cached.version++;
  cached.verifiedAtNanoseconds = now;
  cached.bytes.clear();
  cached.readError = 0;
  if (!identity.exists || error == ENOENT) {
    cached.identity = HiveFileIdentity{};
    cached.document = HiveDocument();
    return;
  }
  if (error != 0) {
    // An empty text fails the first-line test, so the copy is unusable and never written.
    cached.identity = identity;
    cached.document = HiveDocument::Parse("", hiveName);
    cached.readError = error;
  } else {
    cached.identity = read;
    cached.document = HiveDocument::Parse(bytes, hiveName);
    cached.bytes = std::move(bytes);
  }
  ReportProblems(location, cached);
}

std::uint32_t CodeOf(const FileIOError& error) { return error.Code() != 0 ? error.Code() : EIO; }

// Writes `bytes` to a new file in the folder and renames it over the hive, which keeps its mode
// (the replacing sink flushes the file and, after the rename, the folder). `renamed` tells whether
// the hive was replaced and its mode kept.
std::uint32_t ReplaceHiveFile(const FileLocation& location, const std::string& bytes,
                              bool& renamed) {
  renamed = false;
  struct stat old;
  const bool replacing = ::stat(location.NativePath().begin(), &old) == 0;
  try {
    // The settings' own file: not counted against any room.
    WriteRoom::Uncounted ownFile;
    FileReplacingDataSink sink(location, ownFile);
    sink.Begin();
    sink.Write(bytes.data(), bytes.data() + bytes.size());
    sink.End();
  } catch (const FileIOError& error) {
    return CodeOf(error);
  } catch (const Windows::Error& error) {
    return error.Code() != 0 ? error.Code() : EIO;
  }
  renamed = true;
  if (replacing && (old.st_mode & 07777) != 0600 &&
      ::chmod(location.NativePath().begin(), old.st_mode & 07777) != 0) {
    return static_cast<std::uint32_t>(errno);
  }
  return 0;
}

// Creates the state root and "registry/" (0700) when missing.
std::uint32_t EnsureFolder(const FileLocation& folder) {
  try {
    if (!folder.Exists()) {
      CreateDirectoryChain(GetParentFileLocation(folder));
      CreateDirectoryChecked(folder, 0700);
    }
  } catch (const FileIOError& error) {
    return CodeOf(error);
  }
  return 0;
}

}  // namespace

HiveStore::HiveStore(UText<UTF8> hiveName)
    : hiveName_(hiveName),
      folder_(MachineStateRoot().Child(FileName("registry"))),
      location_(folder_, ConcatenateText(hiveName, ".reg")),
      lockLocation_(folder_, ConcatenateText(hiveName, ".lock")) {}

void HiveStore::Read(const std::function<void(const HiveDocument&)>& reader) const {
  std::lock_guard<std::mutex> lock(CacheMutex());
  CachedHive& cached = Cache()[std::string(location_.Text().View())];
  Refresh(cached, location_, lockLocation_, hiveName_, false);
  reader(cached.document);
}

std::uint32_t HiveStore::Update(const std::function<std::uint32_t(HiveDocument&)>& change) {
  std::lock_guard<std::mutex> lock(CacheMutex());
  CachedHive& cached = Cache()[std::string(location_.Text().View())];
  if (const std::uint32_t error = EnsureFolder(folder_)) {
    return error;
  }
  const HiveFileLock exclusive(lockLocation_, LOCK_EX);
  if (exclusive.Error() != 0) {
    return exclusive.Error();
  }
  Refresh(cached, location_, lockLocation_, hiveName_, true);
  if (!cached.document.IsUsable()) {
    return EIO;
  }
  HiveDocument changed = cached.document;
  if (const std::uint32_t error = change(changed)) {
    return error;
  }
  std::string bytes = changed.Serialize(hiveName_);
  const std::int64_t now = WallClockNanoseconds();
  bool renamed = false;
  const std::uint32_t error = ReplaceHiveFile(location_, bytes, renamed);
  if (renamed) {
    cached.document = std::move(changed);
    cached.bytes = std::move(bytes);
    cached.identity = IdentityOf(location_);
    cached.verifiedAtNanoseconds = now;
    cached.version++;
  }
  return error;
}

std::uint64_t HiveStore::ContentVersion() const {
  std::lock_guard<std::mutex> lock(CacheMutex());
  CachedHive& cached = Cache()[std::string(location_.Text().View())];
  Refresh(cached, location_, lockLocation_, hiveName_, false);
  return cached.version;
}

bool HiveStore::IsUsable() const {
  std::lock_guard<std::mutex> lock(CacheMutex());
  CachedHive& cached = Cache()[std::string(location_.Text().View())];
  Refresh(cached, location_, lockLocation_, hiveName_, false);
  return cached.readError == 0 && (!cached.identity.exists || cached.document.IsUsable());
}

void HiveStore::ReportProblems() const {
  std::lock_guard<std::mutex> lock(CacheMutex());
  CachedHive& cached = Cache()[std::string(location_.Text().View())];
  const std::uint64_t version = cached.version;
  Refresh(cached, location_, lockLocation_, hiveName_, false);
  // A new state of the file has just been reported by the refresh.
  if (cached.version == version) {
    ::ReportProblems(location_, cached);
  }
}

HiveFileIdentity HiveStore::Identity() const { return IdentityOf(location_); }

Time HiveStore::LastWriteTime() const {
  const HiveFileIdentity identity = Identity();
  return identity.exists ? identity.modifiedNanoseconds / 1000 : 0;
}
