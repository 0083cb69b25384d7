/*
 * Extracts the entries of an archive that bear a difference name into a scratch folder and
 * compresses them from there into the caller's folder. StoreDifferenceEntries hands the extraction
 * a selector that decides by name and place what becomes a file, so the loop over the scratch
 * folder does not test names again. The archive is read through a reader tied to the interruptor,
 * and the extraction and the compression both draw on the one room passed in.
 */
#include "Relay/GatherService/SiteGather/DifferenceArchiveEntries.h"

#include <algorithm>
#include <string_view>

#include "Relay/GatherService/SiteGather/InterruptibleReader.h"
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/TemporaryDirectoryLocation.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFiles.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

namespace {

constexpr std::string_view kDiffSitePrefix = "__diffsite";
constexpr std::size_t kSHA1HexDigits = 40;

bool AllOf(std::string_view text, bool (*accept)(char)) {
  // An empty text fails, so a bare "__diffsite" with no digits after it is no difference name.
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (!accept(c)) {
      return false;
    }
  }
  return true;
}

// Plain range comparisons hold for a negative char too, for which the C library's isdigit is
// undefined.
bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool IsDifferenceEntryName(UText<UTF8> name, DifferenceEntryNames names) noexcept {
  std::string_view text = name.View();
  if (!text.starts_with(kDiffSitePrefix)) {
    return false;
  }
  text.remove_prefix(kDiffSitePrefix.size());
  if (names == DifferenceEntryNames::kIntegral) {
    return AllOf(text, IsDecimalDigit);
  }
  // "_" + 40 hex + "_to_" + 40 hex.
  constexpr std::string_view kTo = "_to_";
  // After the prefix exactly 1 + 40 + 4 + 40 = 85 characters must remain. Testing the length first
  // keeps the substr offsets below in range; an exception from them would end the program, as the
  // function is noexcept.
  if (text.size() != 1 + kSHA1HexDigits + kTo.size() + kSHA1HexDigits || text[0] != '_') {
    return false;
  }
  return AllOf(text.substr(1, kSHA1HexDigits), IsHexDigit) &&
         text.substr(1 + kSHA1HexDigits, kTo.size()) == kTo &&
         AllOf(text.substr(1 + kSHA1HexDigits + kTo.size()), IsHexDigit);
}

void ExtractArchiveWatchingStop(const FileLocation& archive, const FileLocation& targetDirectory,
                                const ArchiveExtractionChecks& checks, WriteRoom& room,
                                Interruptor& interruptor) {
  WindowsPlatform::FileReadingPath file(archive, false);
  FileReader reader(file, 0);
  InterruptibleReader watched(reader, interruptor);
  ExtractArchiveEntries(watched, targetDirectory, checks, room);
  file.Close();
}

namespace {

// Makes the plain files at the top of the target whose names pass the rule, within the bound.
class DifferenceEntrySelector : public ArchiveEntrySelector {
 public:
  DifferenceEntrySelector(DifferenceEntryNames names, std::uint64_t maxEntries) noexcept
      : names_(names), maxEntries_(maxEntries) {}

  // BytesToMake compares parents with the target kept here, so this has to run before the first
  // entry is judged.
  std::uint64_t StartExtraction(const FileLocation& target) override {
    target_ = target;
    return maxEntries_;
  }
  std::uint64_t BytesToMake(const FileLocation& location, bool directory,
                            std::uint64_t size) override {
    // The parent test turns away a file such as "sub/__diffsite7", whose name alone would pass.
    if (!directory && location.Parent() == target_ &&
        IsDifferenceEntryName(location.NameText().Text(), names_)) {
      return size;
    }
    if (IsLogEnabled(kDebugChannel)) {
      // The entry's name as it lies below the target.
      const std::string_view path = location.Text().View();
      // The 1 skips the separator after the target; the min keeps the offset within the path,
      // since substr throws when it starts past the end.
      LogMessage(kDebugChannel) << "Skipping all-differences entry: "
                                << UText<UTF8>(path.substr(
                                       std::min(path.size(), target_.Text().Length() + 1)));
    }
    return kReadPast;
  }

 private:
  DifferenceEntryNames names_;
  std::uint64_t maxEntries_;
  FileLocation target_;
};

}  // namespace

void StoreDifferenceEntries(const FileLocation& archive, const FileLocation& unpackParent,
                            const FileLocation& folder, std::uint64_t limit,
                            DifferenceEntryNames names, std::uint64_t maxEntries, bool replace,
                            Interruptor& interruptor, WriteRoom& room) {
  const TemporaryDirectoryLocation unpacked(unpackParent);
  DifferenceEntrySelector selector(names, maxEntries);
  ArchiveExtractionChecks checks;
  checks.limit = limit;
  // The checks hold only a pointer, so the selector has to outlive the extraction below.
  checks.selector = &selector;
  checks.endsStream = true;
  ExtractArchiveWatchingStop(archive, unpacked.Location(), checks, room, interruptor);
  for (FileLoop loop(unpacked.Location()); loop.HasMore(); loop.Next()) {
    interruptor.CheckForStop();
    const FileItem& item = loop.Current();
    const FileLocation target = folder.Child(item.Name());
    // An entry whose target exists is skipped only here, after its extraction, so it saves the
    // compression but not the unpacking.
    if (!replace) {
      FileItem existing;
      if (existing.Find(target)) {
        continue;
      }
    }
    CompressFile(item.Location(), target, room);
  }
}
