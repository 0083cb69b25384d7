/*
 * Turns a request into one line of text and appends it to a file named after the local day,
 * clearing out day files past their age along the way. Write takes one clock reading for both the
 * line and the file name, asks the cached OpenDailyFile whether it still stands for that path,
 * reopens it if not, then appends. DateOfDailyFile reverses DailyFileName, so the purge considers
 * only names of that pattern. The purge mark and the open file are plain members without a lock,
 * so calls must not overlap.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestLog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "Shared/Portable/Vantreel/Files/DirectorySearch.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/TextRangeList.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::int64_t kPurgeIntervalMicroseconds = 86'400 * kMicrosecondsPerSecond;
constexpr std::size_t kDailyFileNameLength = 12;  // "YYYYMMDD.log"

// "YYYYMMDD.log".
ConstData<kDailyFileNameLength> DailyFileName(const CalendarDate& date) {
  // The widths keep the name at twelve characters: 5 March 2017 gives "20170305.log", which
  // DateOfDailyFile can split at fixed positions.
  return ConstData<kDailyFileNameLength>(TextRangeList<0>() + FormatDecimal<UInt32>(date.year, 4) +
                                         FormatDecimal<UInt32>(date.month, 2) +
                                         FormatDecimal<UInt32>(date.day, 2) + ".log");
}

// The date a daily file's name stands for: eight digits of a valid date and ".log" in any case.
std::optional<CalendarDate> DateOfDailyFile(UText<UTF8> name) {
  // The length is checked first because the fixed offsets below, up to begin() + 8, rely on it.
  if (name.Length() != kDailyFileNameLength ||
      !EqualIgnoringAsciiCase(UText<UTF8>(name.begin() + 8, name.end()), ".log")) {
    return std::nullopt;
  }
  UInt32 year = 0;
  UInt32 month = 0;
  UInt32 day = 0;
  const char* digits = name.begin();
  if (TryParseUInt32(UText<UTF8>(digits, digits + 4), year) != NumeralStatus::kValid ||
      TryParseUInt32(UText<UTF8>(digits + 4, digits + 6), month) != NumeralStatus::kValid ||
      TryParseUInt32(UText<UTF8>(digits + 6, digits + 8), day) != NumeralStatus::kValid) {
    return std::nullopt;
  }
  // Two digits give at most 99, so the narrowing cast loses nothing; a month of 13 parses as a
  // number and is turned away by IsValid.
  const CalendarDate date(year, month, static_cast<std::uint8_t>(day));
  if (!date.IsValid()) {
    return std::nullopt;
  }
  return date;
}

// The local date and time of now, in the zone's offset at this moment.
DateTime LocalNow() { return DateTime(CurrentTime(), GetUTCOffsetMicroseconds()); }

}  // namespace

// The daily file kept open between lines: reopened when the day's name changes, or when the
// name no longer leads to the open file (moved away or deleted).
class HTTPRequestLog::OpenDailyFile {
 public:
  // The open file is the one the location names now.
  bool IsCurrent(const AutoUString<UTF8>& path) const {
    // A rename or deletion leaves the descriptor on the old file, so only comparing device and
    // inode with what the path names now reveals it. A failing stat also counts as not current.
    struct stat named;
    return !descriptor_.IsEmpty() && path_ == path.Text().View() &&
           ::stat(path.begin(), &named) == 0 && named.st_dev == device_ &&
           named.st_ino == inode_;
  }
  // Opens (creating it 0640) the file at the path; false when that fails.
  bool Open(const AutoUString<UTF8>& path) {
    descriptor_ = OpenDescriptor(path.begin(), O_WRONLY | O_APPEND | O_CREAT, 0640);
    struct stat opened;
    if (descriptor_.IsEmpty() || ::fstat(descriptor_.Get(), &opened) != 0) {
      // Dropping the descriptor makes IsCurrent false, so the next Write tries to open again.
      descriptor_ = HandleHolder();
      return false;
    }
    path_ = path.Text().View();
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    return true;
  }
  // One append of the bytes; a failure loses them.
  void Append(UText<UTF8> bytes) { WriteAll(descriptor_.Get(), bytes.begin(), bytes.Length()); }

 private:
  std::string path_;
  HandleHolder descriptor_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

HTTPRequestLog::HTTPRequestLog() : file_(std::make_unique<OpenDailyFile>()) {}

// Defined here, where OpenDailyFile is complete, because the unique_ptr must be able to delete it.
HTTPRequestLog::~HTTPRequestLog() = default;

void HTTPRequestLog::Write(const std::optional<FileLocation>& directory,
                           std::uint32_t expirationDays, UText<UTF8> method, UText<UTF8> url,
                           const IPAddress& peer) noexcept {
  if (!directory.has_value()) {
    return;
  }
  try {
    if (!directory->IsDirectory()) {
      return;
    }
    PurgeExpiredFiles(*directory, expirationDays);

    const DateTime local = LocalNow();
    const CopiedUString<UTF8> maskedURL = MaskedRequestURL(url);
    AutoUString<UTF8> line;
    line.Allocate(0, 96 + method.Length() + maskedURL.Length());
    const auto twoDigits = [&line](std::uint32_t number, UText<UTF8> after) {
      line.AppendText(FormatDecimal<UInt32>(number, 2));
      line.AppendText(after);
    };
    line.AppendText(FormatDecimal<UInt32>(local.date.year, 4));
    line.AppendText("-");
    twoDigits(local.date.month, "-");
    twoDigits(local.date.day, " ");
    twoDigits(local.timeOfDay.hour, ":");
    twoDigits(local.timeOfDay.minute, ":");
    twoDigits(local.timeOfDay.second, " ");
    char offset[16];
    MutableByteRange offsetRoom(offset, offset + sizeof offset);
    WriteUTCOffset(offsetRoom, local.offset.Seconds());
    // WriteUTCOffset moves offsetRoom.position past what it wrote, so the text runs from the
    // array's start to there.
    line.AppendText(UText<UTF8>(offset, offsetRoom.position));
    line.AppendText(" -- ");
    line.AppendText(IPAddress::Format(peer));
    line.AppendText(" ");
    line.AppendText(method);
    line.AppendText(" ");
    line.AppendText(maskedURL);
    line.AppendText("\n");
    // The name comes from the same reading as the line's time, so a line stamped just before
    // midnight goes to the file of its own day.
    const AutoUString<UTF8> path = FileLocation(*directory, DailyFileName(local.date)).NativePath();
    OpenDailyFile& file = *file_;
    if (!file.IsCurrent(path)) {
      if (!directory->IsDirectory() || !file.Open(path)) {
        return;
      }
    }
    PurgeExpiredFiles(*directory, expirationDays);
    file.Append(line);
  } catch (const std::exception&) {
    // The request goes on without its log line.
  }
}

void HTTPRequestLog::PurgeExpiredFiles(const FileLocation& directory,
                                       std::uint32_t expirationDays) {
  const Time now = CurrentTime();
  if (now - purgeMark_ <= kPurgeIntervalMicroseconds) {
    return;
  }
  // Set before the zero check and the deletions, so a run that deletes nothing, or fails midway,
  // still uses up the interval. Raising expirationDays from 0 therefore takes effect only at the
  // next due purge.
  purgeMark_ = now;
  if (expirationDays == 0) {
    return;
  }
  const CalendarDate today = LocalNow().date;
  for (DirectorySearch search(directory, ""); search.HasMore(); search.Next()) {
    const FileItem& entry = search.Entry();
    if (entry.IsDirectory()) {
      continue;
    }
    const std::optional<CalendarDate> date = DateOfDailyFile(entry.NameText());
    if (!date.has_value()) {
      continue;
    }
    const std::int64_t age = today.DaysBetween(*date);
    // With today 10 March and expirationDays 7, the file of 3 March (age 7) stays, 2 March (age 8)
    // goes, and 11 March (age -1) goes too. Today's file has age 0 and stays.
    if (age > static_cast<std::int64_t>(expirationDays) || age < 0) {
      RemoveQuietly(entry.Location(), QuietRemoval::kRetried);
    }
  }
}
