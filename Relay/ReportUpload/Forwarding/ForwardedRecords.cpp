/*
 * Keeps records on disk of the forwarding steps under way, so that a step cut short by a stop can
 * be finished or undone. A record's file name tells the step and its content lists the files
 * concerned. Write creates it durably, MarkTaken turns a "sending-" record into a "taken-" one,
 * and FinishRecorded goes through what a stopped run left, deleting the listed files through
 * Finish or only dropping the record. This works only if a record is written before the step it
 * describes and removed after it.
 */
#include "Relay/ReportUpload/Forwarding/ForwardedRecords.h"

#include <string>

#include "Relay/ReportUpload/Forwarding/ForwarderLog.h"
#include "Relay/ReportUpload/Store/PostResultsFileLocations.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"

namespace {

// FinishRecorded tells the steps apart by these prefixes. "repacked-" does not begin with
// "packed-", so the order of its tests does not matter.
constexpr char kPacked[] = "packed-";
constexpr char kRepacked[] = "repacked-";
constexpr char kSending[] = "sending-";
constexpr char kTaken[] = "taken-";
// After "sending-" or "taken-": what the batch holds.
constexpr char kBatch[] = "batch";
constexpr char kReports[] = "reports";

// A name as a directory's entry: not empty, no "/", not "." or "..".
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Call it only inside a catch block: the text is that of the exception being handled.
void LogFailure() { LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException()); }

}  // namespace

// The record must exist before the container appears in the forwarding directory, and the reports
// may be deleted only afterwards: a container found there is taken as proof that it holds them.
FileLocation ForwardedRecords::RecordPacked(const FileLocation& container,
                                            const std::vector<FileLocation>& reports) {
  return Write(kPacked + container.NameText().Text().StdString(), reports);
}

// Here the old container's presence means the opposite: as long as it exists, the parts are
// surplus; once it is gone, they are what remains of it.
FileLocation ForwardedRecords::RecordRepacked(const FileLocation& container,
                                              const std::vector<FileLocation>& parts) {
  return Write(kRepacked + container.NameText().Text().StdString(), parts);
}

FileLocation ForwardedRecords::RecordSending(const std::vector<FileLocation>& files,
                                             bool plainReports) {
  return Write(std::string(kSending) + (plainReports ? kReports : kBatch), files);
}

FileLocation ForwardedRecords::MarkTaken(const FileLocation& sending) {
  const std::string name = sending.NameText().Text().StdString();
  const FileLocation directory = locations_->GetForwardedDirectory();
  // sizeof counts the closing NUL, so 9 - 1 = 8 characters are cut: "sending-batch" becomes
  // "taken-batch". The name must therefore come from RecordSending.
  const FileLocation taken = directory.Child(
      FileName(UText<UTF8>(kTaken + name.substr(sizeof kSending - 1))));
  // The list inside stays as it is; the new name alone changes its meaning from "post again" to
  // "delete".
  ForceMoveFileChecked(sending, taken);
  FlushFolder(directory);
  return taken;
}

FileLocation ForwardedRecords::Write(const std::string& name,
                                     const std::vector<FileLocation>& files) {
  std::string content;
  for (const FileLocation& file : files) {
    content += file.NameText().Text().StdString();
    // Every name ends in a NUL, which no file name can contain: "a" and "b" give the four bytes a,
    // NUL, b, NUL. Directories are not recorded, so Finish has to be given the right one.
    content.push_back('\0');
  }
  const FileLocation directory = locations_->GetForwardedDirectory();
  const FileLocation record = directory.Child(FileName(UText<UTF8>(name)));
  // Inside the temporary directory, never beside it (PostResultsForwarder.cpp says why).
  TemporaryFileLocation temporary(locations_->GetTemporaryDirectory().Child(FileName("forwarded")));
  // The unnamed writer is destroyed at the end of this statement, before the flush and the commit.
  FileWriter(temporary.Path(), 0).Write(content.data(), content.data() + content.size());
  // The content is flushed before the record gets its final name, and the folder after it, so that
  // the name does not become durable ahead of the list.
  temporary.Path().Flush();
  temporary.CommitReplacing(record);
  try {
    FlushFolder(directory);
  } catch (...) {
    RemoveQuietly(record, QuietRemoval::kRetried);  // not known to be durable: as if never written
    throw;
  }
  return record;
}

void ForwardedRecords::Remove(const FileLocation& record) noexcept {
  try {
    DeleteFileItemChecked(record);
  } catch (const FileNotFoundError&) {
    // Gone already.
  } catch (...) {
    LogFailure();
  }
}

void ForwardedRecords::FinishRecorded() noexcept {
  try {
    // The records are collected first because handling them deletes entries from the directory
    // being walked.
    std::vector<FileLocation> records;
    for (FileLoop loop(locations_->GetForwardedDirectory()); loop.HasMore(); loop.Next()) {
      if (loop.Current().IsFound() && !loop.Current().IsDirectory()) {
        records.push_back(loop.Current().Location());
      }
    }
    const FileLocation forwarding = locations_->GetForwardingBufferDirectory();
    const FileLocation collection = locations_->GetCollectionDirectory();
    for (const FileLocation& record : records) {
      const std::string name = record.NameText().Text().StdString();
      try {
        // The parent has these files already, so they are deleted, not posted twice. A name that
        // fits none of the branches is left alone.
        if (name == std::string(kTaken) + kBatch) {
          Finish(record, forwarding);
        } else if (name == std::string(kTaken) + kReports) {
          Finish(record, collection);
        } else if (name.starts_with(kSending)) {
          // Nothing shows that the parent took this batch. Its files are still in place, so
          // dropping the record is enough.
          LogForwarderCritical("PostResultsForwarder: a batch was being posted when the relay "
                               "stopped; it is posted again (" + record.Text().StdString() + ")");
          Remove(record);
        } else if (name.starts_with(kRepacked)) {
          const std::string container = name.substr(sizeof kRepacked - 1);
          if (IsPlainName(container) && FileLocation(forwarding, UText<UTF8>(container)).IsFile()) {
            // Halves never posted: the container they were parted from stays whole.
            Finish(record, forwarding,
                   "halves of " + container + " that a stopped run was parting");
          } else {
            Remove(record);
          }
        } else if (name.starts_with(kPacked)) {
          const std::string container = name.substr(sizeof kPacked - 1);
          // With the container in place, the reports are duplicates of what it holds and go.
          // Without it they are the only copy, so only the record goes.
          if (IsPlainName(container) && FileLocation(forwarding, UText<UTF8>(container)).IsFile()) {
            Finish(record, collection);
          } else {
            Remove(record);
          }
        }
      } catch (...) {
        // A record that cannot be read must not keep the others from being handled; the files it
        // lists stay.
        LogFailure();
        Remove(record);
      }
    }
  } catch (...) {
    LogFailure();
  }
}

void ForwardedRecords::Finish(const FileLocation& record, const FileLocation& directory,
                              const std::string& what) {
  AutoUString<UTF8> content;
  {
    // The block closes the reader before the record is deleted below.
    WindowsPlatform::FileReadingPath path(record);
    FileReader reader(path, 0);
    content = ReadAllText(reader);
  }
  const std::string names = content.Text().StdString();
  std::size_t deleted = 0;
  for (std::size_t at = 0, end = 0; at < names.size(); at = end + 1) {
    end = names.find('\0', at);
    if (end == std::string::npos) {
      // A last name without its NUL ends at the end of the text. Left at npos, end + 1 would wrap
      // to 0 and the loop would start over for ever.
      end = names.size();
    }
    const std::string name = names.substr(at, end - at);
    // Keeps each deletion inside the given directory: an empty name, ".." or one with a slash is
    // skipped.
    if (!IsPlainName(name)) {
      continue;
    }
    try {
      DeleteFileItemChecked(FileLocation(directory, UText<UTF8>(name)));
      ++deleted;
    } catch (const FileNotFoundError&) {
      // Deleted before the stop.
    } catch (...) {
      LogFailure();
    }
  }
  LogForwarderCritical("PostResultsForwarder: deleted " + std::to_string(deleted) + " " + what +
                       " (" + record.Text().StdString() + ")");
  // The record goes last: after a stop before this point the next run repeats the list and passes
  // over files already gone.
  Remove(record);
}
