#include "Relay/ReportUpload/PostResultsForwarder.h"

#include <atomic>
#include <exception>
#include <string>

#include "Relay/ReportUpload/Errors.h"
#include "Relay/ReportUpload/ResultArchiveWriter.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/Formats/UncompressedFileWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"

namespace {

// Cycles in a row that may fail on one report before it is moved aside.
constexpr unsigned kUnreadableCycles = 3;

// The last number given to a debug copy: 1 to 10, then 1 again.
std::atomic<unsigned> debugCounter{0};

std::string NextDebugNumber() {
  unsigned previous = debugCounter.load();
  unsigned next = 0;
  do {
    next = previous >= 10 ? 1 : previous + 1;
  } while (!debugCounter.compare_exchange_weak(previous, next));
  return (next < 10 ? "0" : "") + std::to_string(next);
}

// A new temporary file inside the temporary directory, never beside it: a location there that is
// not a directory makes TemporaryFileLocation fail (ENOTDIR, ENOENT) instead of writing into the
// collection directory, where the file would pass for a report.
FileLocation TemporaryFileTarget(const FileLocation& temporaryDirectory) {
  return temporaryDirectory.Child(FileName("forwarding"));
}

bool Names(const FileIOError& error, const FileLocation& file) {
  return error.Location() == file.Text() || error.SecondLocation() == file.Text();
}

// Deletes each file that still exists. Each failure is logged; the first is raised once every file
// was tried when `raise` is set.
void DeleteFiles(const std::vector<FileLocation>& files, bool raise) {
  std::exception_ptr first;
  for (const FileLocation& file : files) {
    try {
      DeleteFileItemChecked(file);
    } catch (const FileNotFoundError&) {
      // Already gone: what the deletion wanted.
    } catch (...) {
      LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
      if (!first) {
        first = std::current_exception();
      }
    }
  }
  if (raise && first) {
    std::rethrow_exception(first);
  }
}

}  // namespace

PostResultsForwarder::PostResultsForwarder(PostResultsFileLocations& locations,
                                           PostResultsForwardingSettings& settings,
                                           HTTPRequester& requester, const Event& stopEvent,
                                           MutexGuarded<bool>& parentFailed)
    : ForwarderLoop(settings, requester, stopEvent, parentFailed, "PostResultsFwd"),
      locations_(&locations) {}

PostResultsForwarder::~PostResultsForwarder() = default;

void PostResultsForwarder::ResetDebugCounterForTest() { debugCounter = 0; }

void PostResultsForwarder::ForwardOnce() {
  posted_ = false;
  failedOnReport_ = false;
  try {
    PackBufferedReports();
    ForwardBufferedResults();
  } catch (...) {
    if (!failedOnReport_) {
      unreadable_ = FileLocation();
      unreadableFailures_ = 0;
    }
    throw;
  }
  unreadable_ = FileLocation();
  unreadableFailures_ = 0;
}

void PostResultsForwarder::PackBufferedReports() {
  const FileLocation collection = locations_->GetCollectionDirectory();
  const FileLocation forwarding = locations_->GetForwardingBufferDirectory();
  for (;;) {
    TemporaryFileLocation container(TemporaryFileTarget(locations_->GetTemporaryDirectory()));
    CompressedFileWriter writer;
    writer.AttachFile(container.Path(), 0);  // flushed at End
    ResultArchiveWriter archive(writer);
    const bool exhausted = CollectFiles(collection, archive);
    if (batch_.empty()) {
      return;
    }
    container.Commit(locations_->NextForwardingLocation());
    // The container's name must be durable before any report it holds is gone.
    FlushFolder(forwarding);
    DeleteFiles(batch_, true);
    batch_.clear();
    if (exhausted) {
      return;
    }
  }
}

void PostResultsForwarder::ForwardBufferedResults() {
  TemporaryFileLocation batchFile(TemporaryFileTarget(locations_->GetTemporaryDirectory()));
  AutoX509 certificate = Settings().GetEncryptionCertificate();
  FileDataSink sink(true);  // posted and deleted: no need to reach the disk
  EncryptedFileWriter encrypted;
  UncompressedFileWriter stored;
  DataReceiver* envelope = &stored;
  if (certificate.Get() != nullptr) {
    sink.SetTarget(batchFile.Path(), 0);
    encrypted.SetOutput(sink, certificate.Get(), Settings().GetEncryptionCipher());
    envelope = &encrypted;
  } else {
    stored.AttachFile(batchFile.Path(), 0);
  }
  ResultArchiveWriter archive(*envelope);
  CollectFiles(locations_->GetForwardingBufferDirectory(), archive);
  if (batch_.empty()) {
    return;
  }
  batchFile.Path().Close();
  posted_ = true;
  PostToParent(batchFile.Location());
  posted_ = false;
  DeleteFiles(batch_, true);
  batch_.clear();
}

bool PostResultsForwarder::CollectFiles(const FileLocation& directory,
                                        ResultArchiveReceiver& archive) {
  archive.Begin();
  batch_.clear();
  FileLoop loop(directory);
  // Read once per walk, after it began.
  const std::uint64_t limit = Settings().GetResultSizeLimit();
  std::uint64_t total = 0;
  bool exhausted = true;
  for (; loop.HasMore(); loop.Next()) {
    CheckForStop();
    if (total >= limit) {
      exhausted = false;
      break;
    }
    const FileItem& item = loop.Current();
    if (!item.IsFound() || item.IsDirectory()) {
      continue;
    }
    const FileLocation file = item.Location();
    try {
      AddFileSection(archive, file);
    } catch (const FileItemError&) {
      continue;  // gone before its section began: nothing of it was written
    } catch (const FileIOError& error) {
      if (Names(error, file)) {
        NoteUnreadable(file);
      }
      throw;
    }
    batch_.push_back(file);
    total += item.Size();
  }
  archive.End();
  return exhausted;
}

void PostResultsForwarder::PostToParent(const FileLocation& batchFile) {
  const CopiedUString<UTF8> url = Settings().GetParentRelayURL();
  try {
    const HTTPResponse response =
        Requester().SendPostFromFile(url.Text(), batchFile, HTTPHeaderMap(), HTTPRequestOptions());
    CheckParentAccepted(response);
  } catch (const UnexpectedHTTPResponse& error) {
    if (GivingUp()) {
      CopyToDebugDirectory(batchFile,
                           "http" + std::to_string(error.StatusCode()) + "-" + NextDebugNumber());
    }
    throw;
  } catch (const curl::Error& error) {
    if (GivingUp()) {
      CopyToDebugDirectory(batchFile,
                           "curl" + std::to_string(error.Code()) + "-" + NextDebugNumber());
    }
    throw;
  } catch (const ParentRejectedBatch&) {
    if (GivingUp()) {
      CopyToDebugDirectory(batchFile, "http200-" + NextDebugNumber());
    }
    throw;
  }
}

void PostResultsForwarder::CopyToDebugDirectory(const FileLocation& batchFile,
                                                const std::string& name) {
  try {
    const FileLocation debug = locations_->GetDebugDirectory();
    CreateDirectoryChecked(debug);
    CopyFileChecked(batchFile, debug.Child(FileName(UText<UTF8>(name))));
  } catch (...) {
    LogForwarderCritical("Failed to copy file to debug directory (" + name +
                         "): " + DescribedForwarderException());
  }
}

void PostResultsForwarder::DiscardBatch() {
  // Only what a failed post carried; packing and reading failures never come here.
  if (!posted_) {
    return;
  }
  posted_ = false;
  DeleteFiles(batch_, false);
  batch_.clear();
}

void PostResultsForwarder::NoteUnreadable(const FileLocation& report) {
  failedOnReport_ = true;
  if (!(report == unreadable_)) {
    unreadable_ = report;
    unreadableFailures_ = 0;
  }
  if (++unreadableFailures_ < kUnreadableCycles) {
    return;
  }
  unreadable_ = FileLocation();
  unreadableFailures_ = 0;
  const std::string reason = DescribedForwarderException();
  try {
    const FileLocation debug = locations_->GetDebugDirectory();
    const FileLocation target =
        debug.Child(FileName(UText<UTF8>("unreadable-" + report.NameText().Text().StdString())));
    CreateDirectoryChecked(debug);
    MoveFileChecked(report, target);
    LogForwarderCritical("PostResultsForwarder: moved unreadable report " +
                         report.Text().StdString() + " to " + target.Text().StdString() + ": " +
                         reason);
  } catch (...) {
    LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
  }
}
