/*
 * Keeps refused posts in the debug directory and finds them again by name alone. Put copies a
 * batch there through a temporary file, PutReport renames a report there, and List and IsReport
 * later recognise both by the pattern of their names, so building and parsing a name must change
 * together. Both ways in hold lock_ from the bound check to the update of counted_, which
 * CheckBound fills and Remove empties.
 */
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "Relay/ReportUpload/Buffer/BufferTreeWalk.h"
#include "Relay/ReportUpload/Buffer/PosterNameMark.h"
#include "Relay/ReportUpload/Buffer/ReportBufferChanges.h"
#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Relay/ReportUpload/Store/PostResultsFileLocations.h"
#include "Relay/ReportUpload/Store/PostResultsForwardingSettings.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReadingLoop.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// The block by which a batch file is copied when it is set aside.
constexpr std::size_t kCopyBufferBytes = 64 * 1024;
constexpr char kFastPrefix[] = "fast-";
// How long a count of the debug directory stands, what was put in it counted on meanwhile.
constexpr std::int64_t kRecountMicroseconds = 1000 * 1000;

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HexOrDash(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// The part of a set-aside name after "http<status>-" (after "fast-" too), or "" for another name.
std::string SuffixOf(std::string name) {
  if (name.starts_with(kFastPrefix)) {
    name = name.substr(sizeof kFastPrefix - 1);
  }
  const std::string::size_type dash = name.find('-');
  // Once the "http" test holds, the first dash lies at 4 or later, so dash - 4 cannot wrap.
  // "http413-07" has its dash at 7 and gives the status "413" and the suffix "07".
  if (!name.starts_with("http") || dash == std::string::npos || !AllDigits(name.substr(4, dash - 4))) {
    return std::string();
  }
  return name.substr(dash + 1);
}

}  // namespace

bool SetAsideBatches::IsSetAsideName(Road road, UText<UTF8> text) {
  const std::string name = text.StdString();
  // The prefix must agree with the road here, because SuffixOf drops it and gives "07" for both
  // "fast-http400-07" and "http400-07".
  if (name.starts_with(kFastPrefix) != (road == Road::kFastResults)) {
    return false;
  }
  const std::string suffix = SuffixOf(name);
  return road == Road::kFastResults ? AllDigits(suffix) : HexOrDash(suffix);
}

bool SetAsideBatches::IsReport(const FileLocation& item) {
  // A report keeps its 16-hex-digit name; a batch has a counter of a few digits.
  const std::string suffix = SuffixOf(item.NameText().Text().StdString());
  // Only the first 16 characters count, so a repeat number or a mark after them does no harm; "07"
  // is too short.
  return suffix.size() >= 16 && HexOrDash(suffix.substr(0, 16)) &&
         suffix.substr(0, 16).find('-') == std::string::npos;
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
  // Checked before a byte is written. It also leaves counted_ filled, which the additions after
  // the commit rely on.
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
    // Both roads share the counter, and it starts at 0 in a new object, so names left from before
    // are stepped over: with "fast-http400-01" present, the first such batch becomes
    // "fast-http400-02". The zero pads below 10 only.
    ++counter_;
    target = debug.Child(
        FileName(UText<UTF8>(kind + "-" + (counter_ < 10 ? "0" : "") + std::to_string(counter_))));
  } while (target.Exists());
  copy.Commit(target);
  counted_->files += 1;
  counted_->bytes += size;
  FlushFolder(debug);
  return target;
}

void SetAsideBatches::CheckBound(std::uint64_t bytes) {
  const std::uint64_t mostFiles = settings_->GetBufferDirectoryMaxCount() / 2;
  const std::uint64_t mostBytes = settings_->GetBufferDirectoryMaxSize() / 2;
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  // A clock reading earlier than the count would give a negative age and let the count stand too
  // long, so that too brings a new walk.
  if (!counted_ || now - counted_->at >= kRecountMicroseconds || now < counted_->at) {
    Counted counted;
    std::uint64_t partial = 0;
    CountDirectoryTree(locations_->GetDebugDirectory(), counted.files, counted.bytes, partial);
    counted.at = now;
    counted_ = counted;
  }
  const std::uint64_t files = counted_->files;
  const std::uint64_t held = counted_->bytes;
  // Reaching the bound exactly is allowed: with a limit of 1000 files it is 500, so 499 held lets
  // one more in, and 500 held gives 501 and throws.
  if (files + 1 > mostFiles || held + bytes > mostBytes) {
    throw SetAsideBoundReached(UText<UTF8>(
        "the debug directory holds " + std::to_string(files) + " files and " +
        std::to_string(held) + " bytes, and " + std::to_string(bytes) +
        " bytes more would pass the bound of what is set aside, half of the report buffer's "
        "limits (" +
        std::to_string(mostFiles) + " files, " + std::to_string(mostBytes) + " bytes)"));
  }
}

FileLocation SetAsideBatches::PutReport(const FileLocation& report, std::int32_t status) {
  const FileLocation debug = locations_->GetDebugDirectory();
  FileItem item;
  // A report gone meanwhile fails the move below.
  const std::uint64_t size = item.Find(report) ? item.Size() : 0;
  // Asked while the report still lies at its old path, before the move.
  const std::optional<ClientAddressKey> poster =
      changes_ != nullptr ? changes_->PosterOf(report) : std::nullopt;
  const std::string mark = poster ? PosterNameMark::Of(*poster) : std::string();
  const CriticalSectionLock hold(lock_);
  CreateDirectoryChecked(debug);
  try {
    CheckBound(size);
  } catch (const SetAsideBoundReached& reached) {
    // Without changes_ the exception goes on as it is. Otherwise the report, still in its old
    // place, is told as left out (true), and the message gains what this means for its network.
    if (changes_ == nullptr) {
      throw;
    }
    changes_->Refused(report, true);
    throw SetAsideBoundReached(UText<UTF8>(
        reached.Message().StdString() +
        "; the network that posted it is refused at intake until it went on (\"Report buffer: "
        "refused a request of ...\")"));
  }
  const std::string name =
      "http" + std::to_string(status) + "-" + report.NameText().Text().StdString();
  FileLocation target = debug.Child(FileName(UText<UTF8>(name + mark)));
  // The repeat number goes before the mark, so that the mark stays at the end of the name.
  for (int again = 2; target.Exists(); ++again) {
    target = debug.Child(FileName(UText<UTF8>(name + "-" + std::to_string(again) + mark)));
  }
  MoveFileChecked(report, target);
  counted_->files += 1;
  counted_->bytes += size;
  FlushFolder(debug);
  if (changes_ != nullptr) {
    changes_->Refused(target, false);
  }
  return target;
}

// Runs without lock_, so the list may be outdated by the time it is used. An error partway through
// the walk keeps the items found before it.
std::vector<FileLocation> SetAsideBatches::List(Road road) const {
  std::vector<FileLocation> items;
  try {
    for (FileLoop loop(locations_->GetDebugDirectory()); loop.HasMore(); loop.Next()) {
      const FileItem& item = loop.Current();
      if (item.IsFound() && !item.IsDirectory() && IsSetAsideName(road, item.NameText())) {
        items.push_back(item.Location());
      }
    }
  } catch (const std::exception&) {
    // Nothing to post once more from a directory that cannot be read; it is walked again later.
  }
  // The order is that of text, not of numbers: "http400-100" comes before "http400-99".
  std::sort(items.begin(), items.end(), [](const FileLocation& a, const FileLocation& b) {
    return a.Text().StdString() < b.Text().StdString();
  });
  return items;
}

void SetAsideBatches::Remove(const FileLocation& item) {
  const CriticalSectionLock hold(lock_);
  // Dropped before the deletion, so that the next CheckBound walks the directory again even when
  // the deletion throws.
  counted_.reset();
  DeleteFileItemChecked(item);
}
