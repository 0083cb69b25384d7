#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The daily request log: one line per dispatched request appended to "YYYYMMDD.log" (the local
// date) in the directory of the server setting "HttpLogDirectoryPath", and daily files older than
// "HttpLogExpirationDays" deleted at most once a day. A line is
//   "2017-03-05 10:20:30 +0100 -- 127.0.0.2 GET /x?UserPassword=XXXXX\n"
// the local date and time with the offset from UTC (read anew for every line), the peer address,
// the method and the URL with secret values masked (MaskedRequestURL). Each line is one append
// (O_APPEND, the file created 0640), so readers see whole lines. The day's file stays open between
// lines and is opened again when the day's name changes or the name no longer leads to it (moved
// away or deleted).
// The log never fails a request: a missing directory (never created here), a full disk or a file
// that cannot be opened or deleted only loses that line or that deletion.
// Ownership: the log holds the purge mark and the open file; the server owns one for its life.
// Threads: the server's pump thread alone writes it.
class HTTPRequestLog {
 public:
  HTTPRequestLog();
  ~HTTPRequestLog();
  HTTPRequestLog(const HTTPRequestLog&) = delete;
  HTTPRequestLog& operator=(const HTTPRequestLog&) = delete;

  // Nothing without a directory, or when it is not a directory; else PurgeExpiredFiles, then the
  // line. Never raises.
  void Write(const std::optional<FileLocation>& directory, std::uint32_t expirationDays,
             UText<UTF8> method, UText<UTF8> url, const IPAddress& peer) noexcept;

  // When more than 24 hours passed since the purge mark (0 when the log is made, so its first
  // request purges), sets the mark to now and, unless expirationDays is 0, deletes the files of
  // the directory named by a valid date and ".log" in any case ("20170305.LOG") whose date is more
  // than expirationDays before today, or after today. Other names ("2017030.log", "20171305.log",
  // "notes.txt") and directories are left alone. A file that cannot be deleted is skipped.
  void PurgeExpiredFiles(const FileLocation& directory, std::uint32_t expirationDays);

 private:
  class OpenDailyFile;

  // Microseconds since 1970 of the last purge.
  std::int64_t purgeMark_ = 0;
  std::unique_ptr<OpenDailyFile> file_;
};
