/*
 * Carries the queue's unsent results over a stop by way of one file. Keep empties the queue,
 * formats the entries as length-prefixed records and puts the file in place through a temporary
 * one; Restore reads it with a size bound, parses it, moves it out of the way and only then
 * refills the queue. Format and Parse must change together, since Parse accepts just what Format
 * writes. Both ends turn failures into a log line and a count of 0.
 */
#include "Relay/ReportUpload/Buffer/KeptFastResults.h"

#include <algorithm>
#include <utility>

#include "Relay/ReportUpload/Buffer/PosterNameMark.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"

namespace {

void Say(const std::string& line) {
  if (FoundationLog::IsEnabled(kCriticalChannel)) {
    FoundationLog::Write(kCriticalChannel, UText<UTF8>("Fast results queue: " + line));
  }
}

FileLocation FileIn(const FileLocation& directory) {
  return directory.Child(FileName(UText<UTF8>(KeptFastResults::kFileName)));
}

// "1 fast result", "3 fast results".
std::string Counted(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " fast result" : " fast results");
}

}  // namespace

std::string KeptFastResults::Format(const QueryResultQueue::Entries& entries) {
  std::string file(kMagic);
  for (const QueryResultEntry& entry : entries) {
    // Anything but 1 is written as 0, so the parser, which refuses kinds above 1, can read back
    // each record.
    file += static_cast<char>(entry.kind == 1 ? 1 : 0);
    const std::string mark = entry.owner ? PosterNameMark::Of(*entry.owner) : std::string();
    // One byte holds the length, so a mark must stay under 256 bytes; "--0a000001" gives 10, and 0
    // stands for no owner.
    file += static_cast<char>(mark.size());
    file += mark;
    const std::uint64_t length = entry.text.Length();
    // Highest byte first: a length of 300 is written as six zero bytes, then 1 and 44.
    for (int shift = 56; shift >= 0; shift -= 8) {
      file += static_cast<char>((length >> shift) & 0xFF);
    }
    file.append(entry.text.Text().begin(), entry.text.Text().end());
  }
  return file;
}

KeptFastResults::Parsed KeptFastResults::Parse(std::string_view bytes, std::uint64_t limit) {
  Parsed parsed;
  const auto fault = [&](const char* why) {
    parsed.whole = false;
    parsed.fault = why;
    // Entries read before the fault travel with the result, so the caller can still queue them.
    return std::move(parsed);
  };
  if (!bytes.starts_with(kMagic)) {
    return fault("it does not begin as such a file");
  }
  std::size_t at = kMagic.size();
  std::uint64_t weight = 0;
  // Each pass starts at the head of a record, so a file is whole only if its last record ends
  // exactly at the last byte.
  while (at < bytes.size()) {
    if (bytes.size() - at < 2) {
      return fault("a record is cut short");
    }
    const auto kind = static_cast<unsigned char>(bytes[at]);
    const auto markLength = static_cast<unsigned char>(bytes[at + 1]);
    at += 2;
    if (kind > 1) {
      return fault("a record has an unknown kind");
    }
    // Covers the mark and the 8 length bytes together, so the reads below stay inside the buffer.
    if (bytes.size() - at < markLength + std::size_t{8}) {
      return fault("a record is cut short");
    }
    QueryResultEntry entry;
    entry.kind = kind;
    if (markLength != 0) {
      const std::string_view mark = bytes.substr(at, markLength);
      entry.owner = PosterNameMark::In(mark);
      // The mark must come out the same when formatted again, which refuses one that is spelled
      // otherwise or has extra bytes around it.
      if (!entry.owner || PosterNameMark::Of(*entry.owner) != mark) {
        return fault("a record names no poster");
      }
    }
    at += markLength;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) {
      length = (length << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    at += 8;
    // Compared with what is left, not by adding to the position, because a huge length could wrap
    // the sum.
    if (length > bytes.size() - at) {
      return fault("a record is cut short");
    }
    if (length == 0) {
      // Intake queues no empty result: a run of zeros where a file's tail was lost.
      return fault("a record holds no result");
    }
    const std::string_view text = bytes.substr(at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    // A dropped result adds no weight, so a smaller one after it may still fit. If the overhead
    // were 100 and the limit 1000, a text of 500 would bring the weight to 600, one of 400 would
    // be dropped at 1100, and one of 200 would fit at 900.
    if (weight + length + QueryResultEntry::kOverheadBytes > limit) {
      ++parsed.dropped;  // past the limit: the queue could not hold it either
      continue;
    }
    weight += length + QueryResultEntry::kOverheadBytes;
    entry.text = CopiedUString<UTF8>(UText<UTF8>(text.data(), text.data() + text.size()));
    parsed.entries.push_back(std::move(entry));
  }
  return parsed;
}

std::uint64_t KeptFastResults::Keep(QueryResultQueue& queue,
                                    const FileLocation& directory) noexcept {
  // Declared outside the try so that the failure path can also pass what was taken to LetGo.
  QueryResultQueue::Entries entries;
  std::uint64_t count = 0;
  try {
    entries = queue.Take(0);
    // Noted before the entries are moved away, as both the success and the failure line need it.
    count = entries.size();
    const FileLocation file = FileIn(directory);
    if (entries.empty()) {
      // An empty queue writes no file and leaves one already there untouched.
      queue.LetGo(std::move(entries));
      return 0;
    }
    const std::string bytes = Format(entries);
    TemporaryFileLocation written(directory);
    FileWriter writer(written.Path(), 0);
    writer.Write(bytes.data(), bytes.data() + bytes.size());
    // The contents are flushed before the rename, so that the final name does not come to stand
    // for data not yet on the disk; the folder is flushed after it to make the new name last. The
    // entries are let go only once all of this succeeded.
    FlushRetried(written.Path());
    written.CommitReplacing(file);
    FlushFolder(directory);
    queue.LetGo(std::move(entries));
    Say("kept " + Counted(count) + " the parent had not taken in " +
        file.Text().StdString() + ": they are posted after the next start");
    return count;
  } catch (...) {
    queue.LetGo(std::move(entries));
    Say("could not keep " + Counted(count) + " at the stop (" +
        DescribeCurrentException().Text().StdString() + "): they are dropped");
    return 0;
  }
}

std::uint64_t KeptFastResults::Restore(QueryResultQueue& queue,
                                       const FileLocation& directory) noexcept {
  const FileLocation file = FileIn(directory);
  const FileLocation aside = directory.Child(FileName(UText<UTF8>(kUnreadFileName)));
  try {
    std::string bytes;
    {
      // This block ends the reader before the file is deleted or renamed below.
      WindowsPlatform::FileReadingPath path(file);
      FileReader reader(path, 0);
      // Bounds the memory a file can claim; a longer one is read only up to this size.
      bytes.resize(static_cast<std::size_t>(std::min(reader.RecordedSize(), kMostFileBytes)));
      reader.ReadExactly(bytes.data(), bytes.data() + bytes.size());
    }
    Parsed parsed = Parse(bytes, QueryResultQueue::MemoryLimitBytes());
    // Out of the way before any of it is queued: whatever comes after, a failure or a kill, no
    // start reads it again, so that nothing of it is queued twice. A file read whole is removed;
    // one with a fault is kept aside, for whoever wants to see what could not be read.
    if (parsed.whole) {
      // If this or the move raises, control leaves before PutBack, so the file stays and nothing
      // from it is queued.
      DeleteFileItemChecked(file);
    } else {
      ForceMoveFileChecked(file, aside);
    }
    try {
      FlushFolder(directory);
    } catch (const std::exception&) {
      // Gone from its name already: only a crash before the system writes it could bring it back.
    }
    // Taken before the entries are moved into the queue, for the lines below and the returned
    // number.
    const std::uint64_t count = parsed.entries.size();
    queue.PutBack(std::move(parsed.entries));
    if (!parsed.whole) {
      Say(file.Text().StdString() +
          ", the fast results kept at the last stop, could not be read past " + Counted(count) +
          " (" + parsed.fault + "): the rest is dropped, and the file kept as " +
          aside.Text().StdString());
    }
    // Separate from a fault: a file read whole can still hold results past the limit, and one load
    // may say both lines.
    if (parsed.dropped != 0) {
      Say(Counted(parsed.dropped) +
          " kept at the last stop are dropped: they pass ResultsMemoryLimit");
    }
    Say(Counted(count) + " kept at the last stop " + (count == 1 ? "is" : "are") +
        " queued again for the parent");
    return count;
  } catch (const FileNotFoundError&) {
    return 0;  // nothing was kept
  } catch (...) {
    Say("the fast results kept at the last stop in " + file.Text().StdString() +
        " could not be read or moved out of the way (" +
        DescribeCurrentException().Text().StdString() +
        "): none of them is queued, and they stay there for the next start");
    return 0;
  }
}
