#include "Relay/ReportUpload/BufferDirectoryUsage.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "Relay/ReportUpload/PartialUploadName.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

bool BufferDirectoryUsage::IsOverLimit(const FileLocation& first, const FileLocation& second,
                                       std::uint64_t maxCount, std::uint64_t maxBytes) {
  return !TryAdmit(first, second, maxCount, maxBytes, 0);
}

bool BufferDirectoryUsage::TryAdmit(const FileLocation& first, const FileLocation& second,
                                    std::uint64_t maxCount, std::uint64_t maxBytes,
                                    std::uint64_t bytes) {
  {
    const CriticalSectionLock scan = CriticalSectionLock::TryEnter(scanLock_);
    if (scan.IsHeld()) {
      if (walks_ == 0 || timer_.Elapsed() > kRescanInterval) {
        Rescan(first, second);
        timer_.Reset();
        timer_.Start();
      }
    }
  }
  CriticalSectionLock hold(valueLock_);
  const std::uint64_t used = totalBytes_ + admitted_;
  if (fileCount_ >= maxCount || used > maxBytes || bytes > maxBytes - used) {
    return false;
  }
  admitted_ += bytes;
  return true;
}

bool BufferDirectoryUsage::IsDirectoryOverLimit(const FileLocation& directory,
                                                std::uint64_t maxCount, std::uint64_t maxBytes) {
  return IsOverLimit(directory, FileLocation(), maxCount, maxBytes);
}

bool BufferDirectoryUsage::ExceedsLimits(std::uint64_t maxCount, std::uint64_t maxBytes) {
  CriticalSectionLock hold(valueLock_);
  return fileCount_ >= maxCount || totalBytes_ + admitted_ > maxBytes;
}

void BufferDirectoryUsage::Rescan(const FileLocation& first, const FileLocation& second) {
  CriticalSectionLock scan(scanLock_);
  std::uint64_t admittedBefore = 0;
  {
    CriticalSectionLock hold(valueLock_);
    admittedBefore = admitted_;
  }
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t partialFiles = 0;
  CountDirectoryTree(first, files, bytes, partialFiles);
  if (!second.IsEmpty() && !LocationIsWithin(first, second)) {
    CountDirectoryTree(second, files, bytes, partialFiles);
  }
  ++walks_;
  CriticalSectionLock hold(valueLock_);
  fileCount_ = files;
  totalBytes_ = bytes;
  partialFileCount_ = partialFiles;
  admitted_ -= admittedBefore;
}

std::uint64_t BufferDirectoryUsage::FileCount() {
  CriticalSectionLock hold(valueLock_);
  return fileCount_;
}

std::uint64_t BufferDirectoryUsage::TotalBytes() {
  CriticalSectionLock hold(valueLock_);
  return totalBytes_ + admitted_;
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
      ++files;
      const UText<UTF8> name = item.NameText();
      const std::optional<std::uint64_t> declared = DeclaredUploadTotal(name);
      bytes += std::max<std::uint64_t>(item.Size(), declared.value_or(0));
      if (!name.IsEmpty() && *name.begin() == '_') {
        ++partialFiles;
      }
    }
  }
}
