#pragma once
#include <cstdint>
#include <mutex>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Logging/LogWriter.h"
#include "Shared/Portable/Vantreel/Logging/StatusUpdater.h"
#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// The relay's log file: each line is written as "{local date} - {line}" with CR LF, where the date
// is the internet date of local time with its offset ("Wed, 05 Jun 2024 14:03:07 +0200"); status
// lines start "STATUS:". Once the file holds its size limit or more (so a file may pass the limit
// by one line), it is moved to "{path}_{num}", num cycling through 0 .. rotation limit - 1, and a
// new file is started; the first rotation of an updater takes a free slot or else the oldest. Lines
// of one batch are written, then the file's data go to the disk once (fdatasync; also before each
// rotation), so a line reaches the disk within its one-second batch without a sync per line.
// Failures never reach a caller: a line that cannot be written is lost; while no file is open,
// lines go to standard error. While a path is set and no file is open (the open or a rotation
// failed), each batch first tries to open it again, so one failed rotation does not lose the log.
// Ownership: owns the open file. Threads: one lock serialises every operation.
class LogFileStatusUpdater : public StatusUpdater {
 public:
  // The rotation limit of a new updater whose caller gives 0, which would leave no slot to rotate
  // to.
  static constexpr std::uint32_t kDefaultRotationLimit = 10;

  // Keeps the limits (a rotation limit of 0 means the default) and opens the path (an empty one:
  // no file).
  LogFileStatusUpdater(const FileLocation& path, std::uint32_t sizeLimitBytes,
                       std::uint32_t rotationLimit);
  ~LogFileStatusUpdater() override;
  LogFileStatusUpdater(const LogFileStatusUpdater&) = delete;
  LogFileStatusUpdater& operator=(const LogFileStatusUpdater&) = delete;

  // Closes the file, keeps the new path and opens it (creating it, keeping its content) when it is
  // not empty.
  void SetPath(const FileLocation& path);
  // 0 never rotates.
  void SetSizeLimit(std::uint32_t sizeLimitBytes);
  // 0 is ignored: the previous limit stays.
  void SetRotationLimit(std::uint32_t rotationLimit);

  void WriteLine(UText<UTF8> line) override;
  void WriteStatusLine(UText<UTF8> line) override;
  // Writes the lines in order as one batch.
  void WriteLines(const LogLineList& lines);

 private:
  // Writes a batch under the lock, each line after the prefix ("" or "STATUS:").
  void WriteBatch(const UText<UTF8>* lines, std::size_t count, UText<UTF8> prefix);
  // Appends one formatted line to the open file, rotating when the limit is reached.
  void AppendToFile(UText<UTF8> text);
  // Opens the path; on failure the file stays closed and the size counts 0.
  void Reopen() noexcept;
  // Closes, moves the file to its slot and opens a new one. Raises on failure (file closed).
  void Rotate();
  // The rotated file of a slot: "{path}_{slot}".
  FileLocation SlotLocation(std::uint64_t slot) const;
  // The date text of the current second, cached per second.
  UText<UTF8> CurrentDateText();

  std::mutex lock_;
  // Guarded by lock_.
  FileLocation path_;
  WindowsPlatform::FileWritingPath file_;
  std::uint64_t sizeLimitBytes_;
  std::uint64_t bytesInFile_ = 0;
  std::uint32_t rotationLimit_;
  std::uint64_t rotationCounter_ = 0;
  bool unsynced_ = false;
  Time dateSecond_ = -1;
  ConstData<31> dateText_;
};
