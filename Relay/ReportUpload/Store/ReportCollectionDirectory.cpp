/*
 * Turns one locked counter into file names: a scan lifts it past the numbers already in a
 * directory, and each request takes the current value and adds one. A further directory that
 * shares the names has to be scanned before names are handed out, or one of its names may already
 * have been given.
 */
#include "Relay/ReportUpload/Store/ReportCollectionDirectory.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::uint32_t kReportNameDigits = 16;

// The name up to its first ".", not its last: "1a.tmp.x" counts as 1a.
UText<UTF8> NumberPart(UText<UTF8> name) {
  return UText<UTF8>(name.begin(), std::find(name.begin(), name.end(), '.'));
}

}  // namespace

ReportCollectionDirectory::ReportCollectionDirectory(const FileLocation& directory)
    : directory_(directory) {
  ScanExisting(directory);
}

void ReportCollectionDirectory::ScanExisting(const FileLocation& directory) {
  const auto counter = counter_.Lock();
  for (FileLoop loop(directory); loop.HasMore(); loop.Next()) {
    UInt64 value = 0;
    if (ParseHexadecimal<UInt64>(NumberPart(loop.Current().NameText()), value) !=
        NumeralStatus::kValid) {
      continue;
    }
    // Names 5 and 1a give 6 and 27, so the counter ends at 27 whatever order they are found in,
    // and 1b is handed out next. Taking the maximum also keeps a later scan of lower names from
    // moving it back.
    const std::uint64_t next = value + 1;  // wraps to 0 after the largest name
    *counter = std::max(*counter, next);
  }
}

FileLocation ReportCollectionDirectory::NextLocation() {
  std::uint64_t value = 0;
  {
    const auto counter = counter_.Lock();
    value = (*counter)++;
  }
  return directory_.Child(FileName(FormatHex<UInt64>(value, kReportNameDigits).Text()));
}
