/*
 * Appends dated lines to a log file and moves the file to a numbered slot once it reaches its size
 * limit. The public write calls all end in WriteBatch, which holds the lock, opens the file when
 * needed, appends line by line and flushes once at the end. The private helpers take no lock
 * themselves and share the file, its byte count and the unsynced flag. A failure while writing is
 * swallowed and costs lines at most; with no open file the lines go to standard error.
 */
#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdater.h"

#include <cstdio>
#include <exception>
#include <string>

#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

void WriteToStandardError(UText<UTF8> text) noexcept {
  std::fwrite(text.begin(), 1, text.Length(), stderr);
  std::fflush(stderr);
}

}  // namespace

LogFileStatusUpdater::LogFileStatusUpdater(const FileLocation& path, std::uint32_t sizeLimitBytes,
                                           std::uint32_t rotationLimit)
    : sizeLimitBytes_(sizeLimitBytes),
      rotationLimit_(rotationLimit != 0 ? rotationLimit : kDefaultRotationLimit) {
  SetPath(path);
}

LogFileStatusUpdater::~LogFileStatusUpdater() {
  try {
    file_.Close();
  } catch (const std::exception&) {
    // The lines were synced with their batch; a failing close loses nothing more.
  }
}

void LogFileStatusUpdater::SetPath(const FileLocation& path) {
  const std::lock_guard<std::mutex> hold(lock_);
  path_ = path;
  try {
    file_.Close();
  } catch (const std::exception&) {
    // The old file is given up either way.
  }
  bytesInFile_ = 0;
  unsynced_ = false;
  // With an empty path no file is opened, and the lines go to standard error.
  if (!path_.IsEmpty()) {
    Reopen();
  }
}

void LogFileStatusUpdater::SetSizeLimit(std::uint32_t sizeLimitBytes) {
  const std::lock_guard<std::mutex> hold(lock_);
  sizeLimitBytes_ = sizeLimitBytes;
}

void LogFileStatusUpdater::SetRotationLimit(std::uint32_t rotationLimit) {
  const std::lock_guard<std::mutex> hold(lock_);
  // Zero is ignored because Rotate takes its counter modulo the limit.
  if (rotationLimit != 0) {
    rotationLimit_ = rotationLimit;
  }
}

void LogFileStatusUpdater::WriteLine(UText<UTF8> line) { WriteBatch(&line, 1, ""); }

void LogFileStatusUpdater::WriteStatusLine(UText<UTF8> line) { WriteBatch(&line, 1, "STATUS:"); }

void LogFileStatusUpdater::WriteLines(const LogLineList& lines) {
  std::vector<UText<UTF8>> texts(lines.begin(), lines.end());
  WriteBatch(texts.data(), texts.size(), "");
}

// A line is the prefix, the date, " - ", the text and CR LF; the prefix gets no space after it.
void LogFileStatusUpdater::WriteBatch(const UText<UTF8>* lines, std::size_t count,
                                      UText<UTF8> prefix) {
  const std::lock_guard<std::mutex> hold(lock_);
  // Tried once per batch, so a path that could not be opened earlier is taken up again as soon as
  // it can be.
  if (!path_.IsEmpty() && !file_.IsOpen()) {
    Reopen();
  }
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      text.assign(prefix.begin(), prefix.end());
      const UText<UTF8> date = CurrentDateText();
      text.append(date.begin(), date.end());
      text.append(" - ");
      text.append(lines[i].begin(), lines[i].end());
      text.append("\r\n");
      if (file_.IsOpen()) {
        AppendToFile(UText<UTF8>(text));
      } else {
        WriteToStandardError(UText<UTF8>(text));
      }
    } catch (const std::exception&) {
      // This line is lost; the next one tries again.
    }
  }
  if (unsynced_ && file_.IsOpen()) {
    // Cleared before the flush, so a failing flush is not repeated until another line has been
    // appended.
    unsynced_ = false;
    try {
      file_.FlushData();
    } catch (const std::exception&) {
      // The lines stay written; the system writes them back in its own time.
    }
  }
}

void LogFileStatusUpdater::AppendToFile(UText<UTF8> text) {
  FileWriter writer(file_, bytesInFile_);
  writer.Write(text);
  // Moves only after the write has succeeded; after a failure the next line starts from the old
  // count.
  bytesInFile_ = writer.Position();
  unsynced_ = true;
  // Checked after the write, so lines are not split and a file may pass the limit: at a limit of
  // 100, a 20-byte line added to 95 bytes leaves 115 and then rotates. A limit of 0 turns rotation
  // off.
  if (sizeLimitBytes_ == 0 || bytesInFile_ < sizeLimitBytes_) {
    return;
  }
  try {
    // Rotate closes this file, and the flush at the end of the batch reaches only the new one.
    file_.FlushData();
    unsynced_ = false;
    Rotate();
  } catch (const std::exception&) {
    // The file stays closed; the next batch opens the path again.
    try {
      file_.Close();
    } catch (const std::exception&) {
      // Given up either way.
    }
    bytesInFile_ = 0;
    unsynced_ = false;
  }
}

void LogFileStatusUpdater::Reopen() noexcept {
  bytesInFile_ = 0;
  unsynced_ = false;
  try {
    file_.OpenAlways(path_);
    // New lines go after the existing content. If the size cannot be read the file is closed
    // again, as writing would otherwise start at 0.
    bytesInFile_ = file_.Size();
  } catch (const std::exception&) {
    try {
      file_.Close();
    } catch (const std::exception&) {
      // Nothing more to give up.
    }
  }
}

void LogFileStatusUpdater::Rotate() {
  file_.Close();
  const std::uint64_t limit = rotationLimit_;
  std::uint64_t slot = rotationCounter_ % limit;
  ++rotationCounter_;
  // Only the first rotation looks for files left in the slots. With 0 and 1 taken and 2 free, the
  // slot is 2 and the counter 3, so the next rotation goes on from there.
  if (rotationCounter_ == 1 && SlotLocation(slot).Exists()) {
    bool freeSlotFound = false;
    for (std::uint64_t next = slot + 1; next < limit; ++next) {
      ++rotationCounter_;
      if (!SlotLocation(next).Exists()) {
        slot = next;
        freeSlotFound = true;
        break;
      }
    }
    if (!freeSlotFound) {
      // All slots are taken, so the one written longest ago is chosen, the lowest on a tie. If
      // that is slot 1, the counter becomes 2 and the next rotation takes slot 2, or slot 0 at a
      // limit of 2.
      Time oldestTime = 0;
      for (std::uint64_t candidate = 0; candidate < limit; ++candidate) {
        const Time written = FileItem(SlotLocation(candidate)).LastWriteTime();
        if (candidate == 0 || written < oldestTime) {
          oldestTime = written;
          slot = candidate;
        }
      }
      rotationCounter_ = slot + 1;
    }
  }
  ForceMoveFileChecked(path_, SlotLocation(slot));
  Reopen();
}

// Slot 2 of "a.log" is "a.log_2".
FileLocation LogFileStatusUpdater::SlotLocation(std::uint64_t slot) const {
  std::string text(path_.Text().begin(), path_.Text().end());
  text.push_back('_');
  const auto digits = FormatDecimal<UInt64>(slot);
  text.append(digits.Text().begin(), digits.Text().end());
  return FileLocation(UText<UTF8>(text));
}

// Formats the date only when the time value has changed. The result points into a member that the
// next change overwrites, so WriteBatch copies it at once, under the lock.
UText<UTF8> LogFileStatusUpdater::CurrentDateText() {
  const Time now = CurrentTime();
  if (now != dateSecond_) {
    dateText_ = FormatInternetDate(now, GetUTCOffsetMicroseconds());
    dateSecond_ = now;
  }
  return dateText_.Text();
}
