#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "fuzz/FuzzSupport.h"

// The checks of an extraction, chosen by one byte of the input: bit 0 asks that the archive end
// its stream; bit 1 turns on a selector that makes only the files whose path below the target
// begins with a byte of even value, each up to 4 bytes when bit 2 is set (whole otherwise), and
// bits 3-7, when not all zero, bound the entries.
class FuzzEntrySelector : public ArchiveEntrySelector {
 public:
  explicit FuzzEntrySelector(std::uint8_t choice) noexcept
      : cut_((choice & 4) != 0), bound_(choice >> 3) {}

  std::uint64_t StartExtraction(const FileLocation& target) override {
    target_ = target.Text().StdString();
    return bound_ == 0 ? kAnyNumber : bound_;
  }
  std::uint64_t BytesToMake(const FileLocation& location, bool directory,
                            std::uint64_t size) override {
    if (directory || !Chooses(location.Text().StdString())) {
      return kReadPast;
    }
    return cut_ && size > 4 ? 4 : size;
  }
  // True for a path (absolute, or relative to the target) that the selector makes a file of.
  bool Chooses(const std::string& path) const {
    const std::string relative =
        path.starts_with(target_ + "/") ? path.substr(target_.size() + 1) : path;
    return !relative.empty() && (static_cast<unsigned char>(relative[0]) & 1) == 0;
  }
  std::uint64_t MostBytes() const noexcept { return cut_ ? 4 : UINT64_MAX; }

 private:
  bool cut_;
  std::uint64_t bound_;
  std::string target_;
};

struct FuzzExtractionChecks {
  FuzzExtractionChecks(std::uint8_t choice, std::uint64_t limit) : selector(choice) {
    checks.limit = limit;
    checks.endsStream = (choice & 1) != 0;
    if ((choice & 2) != 0) {
      checks.selector = &selector;
    }
  }
  FuzzExtractionChecks(const FuzzExtractionChecks&) = delete;
  FuzzExtractionChecks& operator=(const FuzzExtractionChecks&) = delete;

  // Each regular file below the folder is one the selector makes, no longer than it grants.
  void CheckFilesBelow(const std::filesystem::path& folder) const {
    if (checks.selector == nullptr) {
      return;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        FUZZ_CHECK(selector.Chooses(std::filesystem::relative(entry.path(), folder).string()));
        FUZZ_CHECK(entry.file_size() <= selector.MostBytes());
      }
    }
  }

  FuzzEntrySelector selector;
  ArchiveExtractionChecks checks;
};
