#include "Relay/ReportUpload/BufferDirectoryUsage.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

// Adds one file of the walk to the counts (CountDirectoryTree).
void CountFile(const FileItem& item, std::uint64_t& files, std::uint64_t& bytes,
               std::uint64_t& partialFiles) {
  ++files;
  bytes += item.Size();
  const UText<UTF8> name = item.NameText();
  if (!name.IsEmpty() && *name.begin() == '_') {
    ++partialFiles;
  }
}

}  // namespace

BufferDirectoryUsage::Reservation::Reservation(Reservation&& other) noexcept
    : usage_(other.usage_),
      maxCount_(other.maxCount_),
      maxBytes_(other.maxBytes_),
      client_(other.client_),
      writesIntoTree_(other.writesIntoTree_),
      hold_(other.hold_),
      files_(other.files_) {
  other.usage_ = nullptr;
}

BufferDirectoryUsage::Reservation::~Reservation() {
  if (usage_ == nullptr) {
    return;
  }
  CriticalSectionLock hold(usage_->valueLock_);
  usage_->reservedFiles_ -= files_;
  usage_->bytes_.Close(hold_);
}

bool BufferDirectoryUsage::Reservation::TryGrow(std::uint64_t files, std::uint64_t bytes) {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  HoldLedger& ledger = usage.bytes_;
  if (ledger.WasTakenBack(hold_)) {
    return false;
  }
  const std::uint64_t usedFiles = usage.UsedFiles();
  if (files != 0 && (usedFiles > maxCount_ || files > maxCount_ - usedFiles)) {
    return false;
  }
  const std::uint64_t ahead = ledger.Spare(hold_);
  if (bytes > ahead && !usage.MakeRoom(client_, bytes - ahead, maxBytes_)) {
    return false;
  }
  const std::uint64_t used = ledger.UseSpare(hold_, bytes);
  ledger.AddFixed(hold_, bytes - used);
  if (writesIntoTree_) {
    // In the walked tree at once: the buffer's own count until a walk finds them.
    ledger.LowerFixed(hold_, bytes);
    usage.admitted_ += bytes;
    usage.admittedFiles_ += files;
  } else {
    files_ += files;
    usage.reservedFiles_ += files;
  }
  if (files != 0 || bytes != 0) {
    ledger.NoteUseful(hold_);
  }
  return true;
}

void BufferDirectoryUsage::Reservation::Publish(std::uint64_t files, std::uint64_t bytes) noexcept {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  files = std::min(files, files_);
  files_ -= files;
  usage.reservedFiles_ -= files;
  usage.admittedFiles_ += files;
  // Also when the hold was taken back meanwhile: the report is in the tree all the same.
  usage.bytes_.LowerFixed(hold_, bytes);
  usage.admitted_ += bytes;
  usage.bytes_.NoteUseful(hold_);
}

std::uint64_t BufferDirectoryUsage::Reservation::AheadBytes() {
  CriticalSectionLock hold(usage_->valueLock_);
  return usage_->bytes_.Spare(hold_);
}

bool BufferDirectoryUsage::Reservation::IsUseless() {
  CriticalSectionLock hold(usage_->valueLock_);
  return usage_->bytes_.IsUseless(hold_);
}

bool BufferDirectoryUsage::MakeRoom(const ClientAddressKey& client, std::uint64_t bytes,
                                    std::uint64_t maxBytes) {
  const std::uint64_t outside = totalBytes_ + admitted_;
  return bytes_.MakeRoom(client, bytes, maxBytes > outside ? maxBytes - outside : 0);
}

bool BufferDirectoryUsage::IsOverLimit(const FileLocation& first, const FileLocation& second,
                                       std::uint64_t maxCount, std::uint64_t maxBytes) {
  WalkWhenDue(first, second, FileLocation(), kRescanInterval);
  return ExceedsLimits(maxCount, maxBytes);
}

std::optional<BufferDirectoryUsage::Reservation> BufferDirectoryUsage::TryReserve(
    const FileLocation& tree, const FileLocation& flat, std::uint64_t maxCount,
    std::uint64_t maxBytes, const Ask& ask, const IPAddress& client, const FileLocation& setAside) {
  const ClientAddressKey address = ClientAddressKey::Of(client);
  const std::uint64_t block = std::min(ask.bodyBytes, kBlockBytes);
  WalkWhenDue(tree, setAside, flat, kRescanInterval);
  for (bool walked = false;; walked = true) {
    {
      CriticalSectionLock hold(valueLock_);
      const std::uint64_t files = UsedFiles();
      const std::uint64_t written = WrittenBytes();
      if (files <= maxCount && ask.files <= maxCount - files && written <= maxBytes &&
          ask.bytes <= maxBytes - written && MakeRoom(address, block, maxBytes)) {
        const HoldLedger::HoldId taken = bytes_.Open(address);
        bytes_.AddSpare(taken, block);
        return Reservation(*this, maxCount, maxBytes, address, ask.writesIntoTree, taken);
      }
    }
    // What left the tree since the last walk is not counted off until a walk sees it gone.
    if (walked || !WalkWhenDue(tree, setAside, flat, kRecheckInterval)) {
      return std::nullopt;
    }
  }
}

BufferDirectoryUsage::Shortfall BufferDirectoryUsage::ShortOf(std::uint64_t maxCount,
                                                              std::uint64_t maxBytes,
                                                              const Ask& ask) {
  CriticalSectionLock hold(valueLock_);
  const std::uint64_t files = UsedFiles() + ask.files;
  const std::uint64_t bytes = WrittenBytes() + ask.bytes;
  return {files > maxCount ? files - maxCount : 0, bytes > maxBytes ? bytes - maxBytes : 0};
}

void BufferDirectoryUsage::Forget(std::uint64_t files, std::uint64_t bytes) noexcept {
  CriticalSectionLock hold(valueLock_);
  // Counted by the last walk, or admitted since: off the walk's counts first.
  const std::uint64_t walkedFiles = std::min(files, fileCount_);
  fileCount_ -= walkedFiles;
  admittedFiles_ -= std::min(files - walkedFiles, admittedFiles_);
  const std::uint64_t walkedBytes = std::min(bytes, totalBytes_);
  totalBytes_ -= walkedBytes;
  admitted_ -= std::min(bytes - walkedBytes, admitted_);
}

bool BufferDirectoryUsage::IsReportBufferOverLimit(const FileLocation& tree,
                                                   const FileLocation& flat, std::uint64_t maxCount,
                                                   std::uint64_t maxBytes,
                                                   const FileLocation& setAside) {
  WalkWhenDue(tree, setAside, flat, kRescanInterval);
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
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t partialFiles = 0;
  if (!flat.IsEmpty()) {
    for (FileLoop loop(flat); loop.HasMore(); loop.Next()) {
      if (!loop.Current().IsDirectory()) {
        CountFile(loop.Current(), files, bytes, partialFiles);
      }
    }
  }
  CountDirectoryTree(first, files, bytes, partialFiles);
  if (!second.IsEmpty() && !LocationIsWithin(first, second)) {
    CountDirectoryTree(second, files, bytes, partialFiles);
  }
  ++walks_;
  CriticalSectionLock hold(valueLock_);
  fileCount_ = files;
  totalBytes_ = bytes;
  partialFileCount_ = partialFiles;
  // Forget may have taken some of them off meanwhile.
  admitted_ -= std::min(admitted_, admittedBefore);
  admittedFiles_ -= std::min(admittedFiles_, admittedFilesBefore);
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
                        std::uint64_t& partialFiles) {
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
      CountFile(item, files, bytes, partialFiles);
    }
  }
}
