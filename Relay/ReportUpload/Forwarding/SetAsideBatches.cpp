#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Relay/ReportUpload/Buffer/BufferTreeWalk.h"
#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Relay/ReportUpload/Store/PostResultsFileLocations.h"
#include "Relay/ReportUpload/Store/PostResultsForwardingSettings.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReadingLoop.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

// The block by which a batch file is copied when it is set aside.
constexpr std::size_t kCopyBufferBytes = 64 * 1024;
constexpr char kFastPrefix[] = "fast-";

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a set-aside name ("http400-07": 7), the names' order; 0 for another name.
std::uint64_t NumberOf(const std::string& name) {
  const std::string::size_type dash = name.rfind('-');
  if (dash == std::string::npos || !AllDigits(name.substr(dash + 1)) || name.size() - dash > 19) {
    return 0;
  }
  return std::stoull(name.substr(dash + 1));
}

}  // namespace

bool SetAsideBatches::IsSetAsideName(Road road, UText<UTF8> text) {
  std::string name = text.StdString();
  const bool fast = name.starts_with(kFastPrefix);
  if (fast != (road == Road::kFastResults)) {
    return false;
  }
  if (fast) {
    name = name.substr(sizeof kFastPrefix - 1);
  }
  const std::string::size_type dash = name.find('-');
  return name.starts_with("http") && dash != std::string::npos &&
         AllDigits(name.substr(4, dash - 4)) && AllDigits(name.substr(dash + 1));
}

FileLocation SetAsideBatches::Put(Road road, const FileLocation* file, UText<UTF8> text,
                                  std::int32_t status) {
  const FileLocation debug = locations_->GetDebugDirectory();
  WindowsPlatform::FileReadingPath source;
  std::uint64_t size = text.Length();
  if (file != nullptr) {
    source.Open(*file, false);
    size = source.OpenedSize();
  }
  const CriticalSectionLock hold(lock_);
  CreateDirectoryChecked(debug);
  CheckBound(size);
  // Written where the start empties what a stop left, and moved into place once whole.
  TemporaryFileLocation copy(locations_->GetTemporaryDirectory().Child(FileName("set-aside")));
  // Bytes that stay on the volume: asked of its room as every writer of outside bytes does.
  VolumeWriteRoom room(*room_, debug, &VolumeWriteRoom::RaiseVolumeMarginReached, size);
  FileDataSink sink(room);  // flushed at End: on the disk before the batch's own files go
  sink.SetTarget(copy.Path(), 0);
  sink.Begin();
  if (file != nullptr) {
    std::vector<char> buffer(kCopyBufferBytes);
    for (FileReadingLoop loop(buffer.data(), buffer.data() + buffer.size(), source, 0, size);
         loop.HasMore(); loop.Advance()) {
      sink.Write(loop.Chunk().begin(), loop.Chunk().end());
    }
    source.Close();
  } else {
    sink.Write(text.begin(), text.end());
  }
  sink.End();
  const std::string kind =
      std::string(road == Road::kFastResults ? kFastPrefix : "") + "http" + std::to_string(status);
  FileLocation target;
  do {
    ++counter_;
    target = debug.Child(
        FileName(UText<UTF8>(kind + "-" + (counter_ < 10 ? "0" : "") + std::to_string(counter_))));
  } while (target.Exists());
  copy.Commit(target);
  FlushFolder(debug);
  return target;
}

void SetAsideBatches::CheckBound(std::uint64_t bytes) {
  const std::uint64_t mostFiles = settings_->GetBufferDirectoryMaxCount() / 2;
  const std::uint64_t mostBytes = settings_->GetBufferDirectoryMaxSize() / 2;
  std::uint64_t files = 0;
  std::uint64_t held = 0;
  std::uint64_t partial = 0;
  CountDirectoryTree(locations_->GetDebugDirectory(), files, held, partial);
  if (files + 1 > mostFiles || held + bytes > mostBytes) {
    throw SetAsideBoundReached(UText<UTF8>(
        "the debug directory holds " + std::to_string(files) + " files and " +
        std::to_string(held) + " bytes, and a batch of " + std::to_string(bytes) +
        " bytes more would pass the bound of the batches set aside, half of the report buffer's "
        "limits (" +
        std::to_string(mostFiles) + " files, " + std::to_string(mostBytes) + " bytes)"));
  }
}

std::vector<FileLocation> SetAsideBatches::List(Road road) const {
  std::vector<std::pair<std::uint64_t, FileLocation>> found;
  try {
    for (FileLoop loop(locations_->GetDebugDirectory()); loop.HasMore(); loop.Next()) {
      const FileItem& item = loop.Current();
      if (item.IsFound() && !item.IsDirectory() && IsSetAsideName(road, item.NameText())) {
        found.emplace_back(NumberOf(item.NameText().StdString()), item.Location());
      }
    }
  } catch (const std::exception&) {
    // Nothing to post once more from a directory that cannot be read; it is walked again later.
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first
                              : a.second.Text().StdString() < b.second.Text().StdString();
  });
  std::vector<FileLocation> batches;
  for (auto& [number, location] : found) {
    batches.push_back(std::move(location));
  }
  return batches;
}

void SetAsideBatches::Remove(const FileLocation& batch) { DeleteFileItemChecked(batch); }
