#include "Relay/ReportUpload/BufferDirectoryUsage.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "Relay/ReportUpload/PartialUploadName.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// Whether `files` and `bytes` more fit the limits beside what is used.
bool Fits(std::uint64_t usedFiles, std::uint64_t usedBytes, std::uint64_t files,
          std::uint64_t bytes, std::uint64_t maxCount, std::uint64_t maxBytes) {
  return usedFiles <= maxCount && files <= maxCount - usedFiles && usedBytes <= maxBytes &&
         bytes <= maxBytes - usedBytes;
}

// Adds one file of the walk to the counts (CountDirectoryTree).
void CountFile(const FileItem& item, std::uint64_t& files, std::uint64_t& bytes,
               std::uint64_t& partialFiles, std::int64_t heldSince) {
  ++files;
  const UText<UTF8> name = item.NameText();
  std::optional<std::uint64_t> declared = DeclaredUploadTotal(name);
  if (declared && *declared > item.Size() && item.LastWriteTime() < heldSince) {
    declared.reset();  // left: its size alone
  }
  bytes += std::max<std::uint64_t>(item.Size(), declared.value_or(0));
  if (!name.IsEmpty() && *name.begin() == '_') {
    ++partialFiles;
  }
}

}  // namespace

BufferDirectoryUsage::Reservation::Reservation(Reservation&& other) noexcept
    : usage_(other.usage_),
      files_(other.files_),
      bytes_(other.bytes_),
      maxCount_(other.maxCount_),
      maxBytes_(other.maxBytes_),
      client_(other.client_),
      shared_(other.shared_) {
  other.usage_ = nullptr;
}

BufferDirectoryUsage::Reservation::~Reservation() {
  if (usage_ == nullptr) {
    return;
  }
  CriticalSectionLock hold(usage_->valueLock_);
  usage_->reservedFiles_ -= files_;
  usage_->reservedBytes_ -= bytes_;
  usage_->admittedFiles_ += files_;
  usage_->admitted_ += bytes_;
  usage_->shares_.Give(client_, shared_);
}

bool BufferDirectoryUsage::Reservation::TryGrow(std::uint64_t files, std::uint64_t bytes) {
  CriticalSectionLock hold(usage_->valueLock_);
  if (!Fits(usage_->UsedFiles(), usage_->UsedBytes(), files, bytes, maxCount_, maxBytes_)) {
    return false;
  }
  files_ += files;
  bytes_ += bytes;
  usage_->reservedFiles_ += files;
  usage_->reservedBytes_ += bytes;
  return true;
}

bool BufferDirectoryUsage::IsOverLimit(const FileLocation& first, const FileLocation& second,
                                       std::uint64_t maxCount, std::uint64_t maxBytes) {
  return !TryAdmit(first, second, maxCount, maxBytes, 0);
}

bool BufferDirectoryUsage::TryAdmit(const FileLocation& first, const FileLocation& second,
                                    std::uint64_t maxCount, std::uint64_t maxBytes,
                                    std::uint64_t bytes) {
  WalkWhenDue(first, second, FileLocation(), kRescanInterval);
  CriticalSectionLock hold(valueLock_);
  // The count is over at its limit: the tree holds every file it counts already.
  const std::uint64_t used = UsedBytes();
  if (UsedFiles() >= maxCount || used > maxBytes || bytes > maxBytes - used) {
    return false;
  }
  admitted_ += bytes;
  return true;
}

std::optional<BufferDirectoryUsage::Reservation> BufferDirectoryUsage::TryReserve(
    const FileLocation& tree, const FileLocation& flat, std::uint64_t maxCount,
    std::uint64_t maxBytes, std::uint64_t bytes, const IPAddress& client) {
  const AddressShares::Key address = AddressShares::KeyOf(client);
  WalkWhenDue(tree, FileLocation(), flat, kRescanInterval);
  for (bool walked = false;; walked = true) {
    {
      CriticalSectionLock hold(valueLock_);
      if (Fits(UsedFiles(), UsedBytes(), 1, bytes, maxCount, maxBytes)) {
        const std::uint64_t held =
            shares_.Take(address, bytes, maxBytes / kAddressShareDivisor);
        ++reservedFiles_;
        reservedBytes_ += held;
        return Reservation(*this, held, maxCount, maxBytes, address);
      }
    }
    // What left the tree since the last walk is not counted off until a walk sees it gone.
    if (walked || !WalkWhenDue(tree, FileLocation(), flat, kRecheckInterval)) {
      return std::nullopt;
    }
  }
}

bool BufferDirectoryUsage::IsReportBufferOverLimit(const FileLocation& tree,
                                                   const FileLocation& flat,
                                                   std::uint64_t maxCount, std::uint64_t maxBytes) {
  WalkWhenDue(tree, FileLocation(), flat, kRescanInterval);
  return ExceedsLimits(maxCount, maxBytes);
}

bool BufferDirectoryUsage::IsDirectoryOverLimit(const FileLocation& directory,
                                                std::uint64_t maxCount, std::uint64_t maxBytes) {
  return IsOverLimit(directory, FileLocation(), maxCount, maxBytes);
}

bool BufferDirectoryUsage::ExceedsLimits(std::uint64_t maxCount, std::uint64_t maxBytes) {
  CriticalSectionLock hold(valueLock_);
  return UsedFiles() >= maxCount || UsedBytes() > maxBytes;
}

bool BufferDirectoryUsage::WalkWhenDue(const FileLocation& first, const FileLocation& second,
                                       const FileLocation& flat, std::int64_t interval) {
  const CriticalSectionLock scan = CriticalSectionLock::TryEnter(scanLock_);
  if (!scan.IsHeld() || (walks_ != 0 && timer_.Elapsed() <= interval)) {
    return false;
  }
  Walk(first, second, flat);
  timer_.Reset();
  timer_.Start();
  return true;
}

void BufferDirectoryUsage::Rescan(const FileLocation& first, const FileLocation& second) {
  Walk(first, second, FileLocation());
}

void BufferDirectoryUsage::Walk(const FileLocation& first, const FileLocation& second,
                                const FileLocation& flat) {
  CriticalSectionLock scan(scanLock_);
  std::uint64_t admittedBefore = 0;
  std::uint64_t admittedFilesBefore = 0;
  {
    CriticalSectionLock hold(valueLock_);
    admittedBefore = admitted_;
    admittedFilesBefore = admittedFiles_;
  }
  const std::int64_t heldSince = CurrentClock().WallMicroseconds() - kPartialHoldInterval;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t partialFiles = 0;
  if (!flat.IsEmpty()) {
    for (FileLoop loop(flat); loop.HasMore(); loop.Next()) {
      if (!loop.Current().IsDirectory()) {
        CountFile(loop.Current(), files, bytes, partialFiles, heldSince);
      }
    }
  }
  CountDirectoryTree(first, files, bytes, partialFiles, heldSince);
  if (!second.IsEmpty() && !LocationIsWithin(first, second)) {
    CountDirectoryTree(second, files, bytes, partialFiles, heldSince);
  }
  ++walks_;
  CriticalSectionLock hold(valueLock_);
  fileCount_ = files;
  totalBytes_ = bytes;
  partialFileCount_ = partialFiles;
  admitted_ -= admittedBefore;
  admittedFiles_ -= admittedFilesBefore;
}

std::uint64_t BufferDirectoryUsage::FileCount() {
  CriticalSectionLock hold(valueLock_);
  return UsedFiles();
}

std::uint64_t BufferDirectoryUsage::TotalBytes() {
  CriticalSectionLock hold(valueLock_);
  return UsedBytes();
}

std::uint64_t BufferDirectoryUsage::PartialFileCount() {
  CriticalSectionLock hold(valueLock_);
  return partialFileCount_;
}

std::uint64_t BufferDirectoryUsage::WalksForTest() {
  CriticalSectionLock scan(scanLock_);
  return walks_;
}

void CountDirectoryTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& bytes,
                        std::uint64_t& partialFiles, std::int64_t heldSince) {
  std::vector<FileLocation> pending{directory};
  while (!pending.empty()) {
    const FileLocation folder = std::move(pending.back());
    pending.pop_back();
    for (FileLoop loop(folder); loop.HasMore(); loop.Next()) {
      const FileItem& item = loop.Current();
      if (item.IsDirectory()) {
        if ((item.Attributes() & FileAttributes::kReparsePoint) == 0) {
          pending.push_back(item.Location());
        }
        continue;
      }
      CountFile(item, files, bytes, partialFiles, heldSince);
    }
  }
}
