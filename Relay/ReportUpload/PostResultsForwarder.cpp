/*
 * Carries report files to the parent, normally by packing them into containers on disk and posting
 * batches of those, and from memory when the volume is full. ForwardOnce orders the steps,
 * CollectFiles walks a directory into an archive for each of them, and PostBatch posts a body and
 * then deletes the files listed in batch_. That list must therefore name exactly the files inside
 * the body. Failures travel as exceptions, and the handlers decide whether a step falls back, is
 * logged or fails the cycle.
 */
#include "Relay/ReportUpload/PostResultsForwarder.h"

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "Relay/ReportUpload/Errors.h"
#include "Relay/ReportUpload/ResultArchiveWriter.h"
#include "Relay/ReportUpload/TextBatchSink.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReadingLoop.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/Formats/UncompressedFileWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"

namespace {

// Cycles in a row that may fail on one report before it is moved aside.
constexpr unsigned kUnreadableCycles = 3;
// The block by which a batch file is copied when it is set aside.
constexpr std::size_t kCopyBufferBytes = 64 * 1024;

// A new temporary file inside the temporary directory, never beside it: a location there that is
// not a directory makes TemporaryFileLocation fail (ENOTDIR, ENOENT) instead of writing into the
// collection directory, where the file would pass for a report.
FileLocation TemporaryFileTarget(const FileLocation& temporaryDirectory) {
  return temporaryDirectory.Child(FileName("forwarding"));
}

// True when the directory holds an entry that is not a directory.
bool HasFiles(const FileLocation& directory) {
  for (FileLoop loop(directory); loop.HasMore(); loop.Next()) {
    const FileItem& item = loop.Current();
    if (item.IsFound() && !item.IsDirectory()) {
      return true;
    }
  }
  return false;
}

// The envelope of a batch, into a file or, when that is null, into `text`: "##SE001" for the
// certificate, else "##SN001".
class BatchEnvelope {
 public:
  // With a certificate, data runs through encrypted_ and then into sink_ or the text receiver;
  // without one, stored_ writes to the file or the text itself. The text receiver is dereferenced
  // unchecked when there is no file, so the caller must pass one of the two.
  BatchEnvelope(X509* certificate, const EVP_CIPHER* cipher, WindowsPlatform::FileWritingPath* file,
                DataReceiver* text) {
    if (certificate != nullptr) {
      DataReceiver* output = text;
      if (file != nullptr) {
        sink_.SetTarget(*file, 0);
        output = &sink_;
      }
      encrypted_.SetOutput(*output, certificate, cipher);
      envelope_ = &encrypted_;
    } else if (file != nullptr) {
      stored_.AttachFile(*file, 0, batches_);
    } else {
      stored_.SetTarget(*text);
    }
  }
  // envelope_ points at a member of the same object, so a copy would write through the original.
  BatchEnvelope(const BatchEnvelope&) = delete;
  BatchEnvelope& operator=(const BatchEnvelope&) = delete;

  DataReceiver& Receiver() noexcept { return *envelope_; }

 private:
  // The batches use the free space that report intake leaves above its margin for them.
  WriteRoom::Uncounted batches_;
  // Must stay declared after batches_, which its initializer uses: members are constructed in
  // declaration order.
  FileDataSink sink_{batches_, true};  // posted and deleted: no need to reach the disk
  EncryptedFileWriter encrypted_;
  UncompressedFileWriter stored_;
  DataReceiver* envelope_ = &stored_;
};

bool Names(const FileIOError& error, const FileLocation& file) {
  return error.Location() == file.Text() || error.SecondLocation() == file.Text();
}

// Deletes each file that still exists. Each failure is logged; the first is answered once every
// file was tried.
std::exception_ptr DeleteFiles(const std::vector<FileLocation>& files) {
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
  return first;
}

}  // namespace

PostResultsForwarder::PostResultsForwarder(PostResultsFileLocations& locations,
                                           const HeldReports& held,
                                           PostResultsForwardingSettings& settings,
                                           HTTPRequester& requester, const Event& stopEvent,
                                           MutexGuarded<bool>& parentFailed,
                                           const BodySizeLimit& bodyLimit, VolumeRoom& room,
                                           ReportBufferChanges& changes,
                                           RandomBitsSource& randomBits)
    : ForwarderLoop(settings, requester, stopEvent, parentFailed, bodyLimit, "PostResultsFwd",
                    "reports", randomBits),
      locations_(&locations),
      held_(&held),
      room_(&room),
      changes_(&changes),
      records_(locations) {}

PostResultsForwarder::~PostResultsForwarder() = default;

std::string PostResultsForwarder::NextDebugNumber() {
  ++debugCounter_;
  return (debugCounter_ < 10 ? "0" : "") + std::to_string(debugCounter_);
}

void PostResultsForwarder::ForwardOnce() {
  // Reset before anything can raise, so that a failed cycle does not report the flags of the one
  // before.
  setAside_ = false;
  fullBatchWaiting_ = false;
  failedOnReport_ = false;
  try {
    // What is packed goes first: it needs no room on the volume, and sending it frees room for
    // packing.
    std::exception_ptr postFailure;
    try {
      ForwardBufferedResults();
    } catch (const StopRequest&) {
      // A stop must end the cycle at once; kept as a post failure, it would let packing start
      // first.
      throw;
    } catch (...) {
      postFailure = std::current_exception();
    }
    bool roomless = false;
    const bool packed = PackBufferedReports(postFailure != nullptr, roomless);
    if (postFailure) {
      std::rethrow_exception(postFailure);
    }
    // One container committed before the volume filled up is enough to take the first branch; the
    // reports still unpacked then wait for a later cycle.
    if (packed) {
      ForwardBufferedResults();
    } else if (roomless) {
      ForwardUnpackedReports();
    }
  } catch (...) {
    // Only an unbroken run of failures on one report counts. Two cycles failing on a report, then
    // one failing on the network alone, set the count back to 0. A report that failed while
    // packing keeps its count even if the cycle ends by raising the post's failure.
    if (!failedOnReport_) {
      unreadable_ = FileLocation();
      unreadableFailures_ = 0;
    }
    throw;
  }
  unreadable_ = FileLocation();
  unreadableFailures_ = 0;
}

// Sets roomless only to true, so the caller must pass it in as false.
bool PostResultsForwarder::PackBufferedReports(bool afterFailedPost, bool& roomless) {
  const FileLocation collection = locations_->GetCollectionDirectory();
  const FileLocation forwarding = locations_->GetForwardingBufferDirectory();
  bool packed = false;
  try {
    for (;;) {
      TemporaryFileLocation container(TemporaryFileTarget(locations_->GetTemporaryDirectory()));
      CompressedFileWriter writer;
      // The batch uses the free space that report intake leaves above its margin for it.
      WriteRoom::Uncounted batches;
      writer.AttachFile(container.Path(), 0, batches);  // flushed at End
      ResultArchiveWriter archive(writer);
      bool exhausted = true;
      // CollectFiles also ends the archive, so the container is complete before it is committed
      // below.
      const std::vector<FileLocation> reports = CollectFiles(collection, archive, exhausted);
      // Tested before exhausted: with a size limit of 0 the walk stops ahead of its first entry,
      // giving no reports and exhausted false, and the loop would otherwise never end.
      if (reports.empty()) {
        break;
      }
      const FileLocation target = locations_->NextForwardingLocation();
      // Once the container is there, a start deletes what of its reports a stop left.
      const FileLocation record = records_.RecordPacked(target, reports);
      try {
        container.Commit(target);
        // The container's name must be durable before any report it holds is gone.
        FlushFolder(forwarding);
      } catch (...) {
        // The record lets a start delete these reports, so it must not outlive a commit or sync
        // that failed.
        records_.Remove(record);
        throw;
      }
      changes_->Made(reports, target);
      // Failures are returned, not raised, so the two calls below run in either case.
      const std::exception_ptr failure = DeleteFiles(reports);
      changes_->Gone(reports);
      records_.Remove(record);
      if (failure) {
        std::rethrow_exception(failure);
      }
      packed = true;
      packingWaitsForRoom_ = false;
      if (exhausted) {
        break;
      }
    }
  } catch (const StopRequest&) {
    // Without this handler the last one would log a stop and carry on whenever the post had failed
    // before.
    throw;
  } catch (const DiskFullError&) {
    // The reports stay whole in the collection directory.
    roomless = true;
    if (!packingWaitsForRoom_) {
      packingWaitsForRoom_ = true;
      LogForwarderCritical("PostResultsForwarder: no room to pack reports, waiting: " +
                           DescribedForwarderException());
    }
  } catch (...) {
    if (!afterFailedPost) {
      throw;
    }
    LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
  }
  return packed;
}

void PostResultsForwarder::ForwardBufferedResults() {
  const FileLocation forwarding = locations_->GetForwardingBufferDirectory();
  if (!HasFiles(forwarding)) {
    return;
  }
  // Held for the whole function, so the build in memory uses the same certificate as the failed
  // build on disk.
  AutoX509 certificate = Settings().GetEncryptionCertificate();
  std::optional<TemporaryFileLocation> batchFile;
  AutoUString<UTF8> batchText;
  bool exhausted = true;
  try {
    batchFile.emplace(TemporaryFileTarget(locations_->GetTemporaryDirectory()));
    BuildBatch(certificate.Get(), forwarding, &batchFile->Path(), nullptr, exhausted);
  } catch (const DiskFullError&) {
    // An empty batchFile also selects the text branch further down.
    batchFile.reset();
    TextBatchSink text(BodyLimitBytes());
    BuildBatch(certificate.Get(), forwarding, nullptr, &text.Receiver(), exhausted);
    batchText = std::move(text.Text());
  }
  // Possible although the directory has files: they may all be held, have vanished meanwhile, or
  // be shut out by a size limit of 0. The archive built without sections is not posted.
  if (batch_.empty()) {
    return;
  }
  if (batchFile) {
    batchFile->Path().Close();
    PostBatch(&batchFile->Location(), UText<UTF8>(), false);
  } else {
    PostBatch(nullptr, batchText.Text(), false);
  }
  // Set after the post, so a batch that was not accepted does not make the next cycle follow at
  // once.
  fullBatchWaiting_ = !exhausted;
}

void PostResultsForwarder::ForwardUnpackedReports() {
  const std::uint64_t bodyLimit = BodyLimitBytes();
  TextBatchSink container(bodyLimit);
  std::vector<FileLocation> reports;
  bool exhausted = true;
  {
    CompressedFileWriter writer;
    writer.SetTarget(container.Receiver());
    ResultArchiveWriter archive(writer);
    // The walk ends the archive, so the container's text is complete when the writers go out of
    // scope.
    reports = CollectFiles(locations_->GetCollectionDirectory(), archive, exhausted);
  }
  if (reports.empty()) {
    return;
  }
  AutoX509 certificate = Settings().GetEncryptionCertificate();
  TextBatchSink batch(bodyLimit);
  BatchEnvelope envelope(certificate.Get(), Settings().GetEncryptionCipher(), nullptr,
                         &batch.Receiver());
  ResultArchiveWriter archive(envelope.Receiver());
  archive.Begin();
  // The container becomes one section of the batch, as a container file from the forwarding
  // directory would.
  AddTextSection(archive, container.Text().Text());
  archive.End();
  // Names the plain reports themselves, since no container file exists that PostBatch could delete
  // in their place.
  batch_ = std::move(reports);
  PostBatch(nullptr, batch.Text().Text(), true);
  fullBatchWaiting_ = !exhausted;
}

void PostResultsForwarder::PostBatch(const FileLocation* batchFile, UText<UTF8> batchText,
                                     bool plainReports) {
  // Stays empty when no record could be written; the steps below work without it.
  std::optional<FileLocation> sending;
  try {
    sending = records_.RecordSending(batch_, plainReports);
    recordsWaitForRoom_ = false;
  } catch (const DiskFullError&) {
    if (!recordsWaitForRoom_) {
      recordsWaitForRoom_ = true;
      LogForwarderCritical("PostResultsForwarder: no room to record a batch, posting it without: " +
                           DescribedForwarderException());
    }
  } catch (...) {
    LogForwarderCritical("PostResultsForwarder: posting a batch without a record: " +
                         DescribedForwarderException());
  }
  try {
    PostToParent(batchFile, batchText);
  } catch (const UnexpectedHTTPResponse& error) {
    RemoveRecord(sending);
    // Past the give-up interval a 413, for example, is set aside under a name beginning with
    // "http413", while a 503 leaves the batch in place.
    if (GivingUp() && IsRefusalStatus(error.StatusCode())) {
      SetAside(batchFile, batchText, "http" + std::to_string(error.StatusCode()));
    }
    // Raised even after setting aside, because the parent still did not accept the batch and the
    // cycle has failed.
    throw;
  } catch (const ParentRejectedBatch&) {
    RemoveRecord(sending);
    if (GivingUp()) {
      SetAside(batchFile, batchText, "http200");
    }
    throw;
  } catch (...) {
    // Covers posts that ended without a usable answer: the files stay and a later cycle builds
    // them into a batch again.
    RemoveRecord(sending);
    throw;
  }
  std::optional<FileLocation> taken;
  if (sending) {
    try {
      // A failure to mark is only logged: the parent has the batch, so its files must go in any
      // case.
      taken = records_.MarkTaken(*sending);
    } catch (...) {
      LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
    }
  }
  const std::exception_ptr failure = DeleteFiles(batch_);
  changes_->Gone(batch_);
  RemoveRecord(taken);
  // Needed besides the removal above: when marking failed, taken is empty and this is the only
  // record location known.
  RemoveRecord(sending);
  batch_.clear();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void PostResultsForwarder::FinishRecorded() noexcept { records_.FinishRecorded(); }

void PostResultsForwarder::BuildBatch(X509* certificate, const FileLocation& directory,
                                      WindowsPlatform::FileWritingPath* file, DataReceiver* text,
                                      bool& exhausted) {
  // A batch that was not accepted is still listed here. Clearing first means that a build that
  // raises leaves an empty list, not the files of another body.
  batch_.clear();
  BatchEnvelope envelope(certificate, Settings().GetEncryptionCipher(), file, text);
  ResultArchiveWriter archive(envelope.Receiver());
  batch_ = CollectFiles(directory, archive, exhausted);
}

std::vector<FileLocation> PostResultsForwarder::CollectFiles(const FileLocation& directory,
                                                             ResultArchiveReceiver& archive,
                                                             bool& exhausted) {
  archive.Begin();
  std::vector<FileLocation> files;
  FileLoop loop(directory);
  // Read once per walk, after it began.
  const std::uint64_t limit = Settings().GetResultSizeLimit();
  std::uint64_t total = 0;
  exhausted = true;
  for (; loop.HasMore(); loop.Next()) {
    // Asked before each entry, so a stop during a long walk waits for one file at most.
    CheckForStop();
    // Tested before adding, so a batch may pass the limit by its last file. With a limit of 100
    // and files of 60, 60 and 10, the first two go in, the total is 120, and the third ends the
    // walk with exhausted false. Reaching the limit on the directory's last entry leaves it true.
    if (total >= limit) {
      exhausted = false;
      break;
    }
    const FileItem& item = loop.Current();
    if (!item.IsFound() || item.IsDirectory()) {
      continue;
    }
    const FileLocation file = item.Location();
    // Held before it was moved here, so a file found unheld is one whose request ended.
    if (held_->IsHeld(file)) {
      // Held files are not counted, so exhausted can be true while some still wait in the
      // directory.
      continue;
    }
    try {
      AddFileSection(archive, file);
    } catch (const FileItemError&) {
      continue;  // gone before its section began: nothing of it was written
    } catch (const FileIOError& error) {
      // Tells a failure on the report apart from one on the output file, such as a full volume,
      // which must not count against the report.
      if (Names(error, file)) {
        NoteUnreadable(file);
      }
      // The section may be half written, so the archive cannot be continued with the next file.
      throw;
    }
    files.push_back(file);
    // Adds the size found by the walk, not the bytes the archive produced, so the limit applies to
    // the files before any compression of this archive.
    total += item.Size();
  }
  archive.End();
  return files;
}

void PostResultsForwarder::RemoveRecord(const std::optional<FileLocation>& record) noexcept {
  if (record) {
    records_.Remove(*record);
  }
}

void PostResultsForwarder::PostToParent(const FileLocation* batchFile, UText<UTF8> batchText) {
  const CopiedUString<UTF8> url = ParentURL();
  const HTTPResponse response =
      batchFile != nullptr
          ? Requester().SendPostFromFile(url.Text(), *batchFile, HTTPHeaderMap(), ExchangeOptions())
          : Requester().SendPostForText(url.Text(), batchText, HTTPHeaderMap(), nullptr, false,
                                        ExchangeOptions());
  CheckParentAccepted(response);
}

void PostResultsForwarder::SetAside(const FileLocation* batchFile, UText<UTF8> batchText,
                                    const std::string& kind) {
  // Described now, because inside the handler below the current exception is the failed copy, not
  // the parent's refusal.
  const std::string refusal = DescribedForwarderException();
  FileLocation copy;
  try {
    copy = WriteSetAsideCopy(batchFile, batchText, kind);
  } catch (...) {
    if (!setAsideWaitsForRoom_) {
      setAsideWaitsForRoom_ = true;
      LogForwarderCritical("PostResultsForwarder: cannot set aside a batch the parent refused (" +
                           refusal + "), it stays in place: " + DescribedForwarderException());
    }
    // batch_ and setAside_ are left alone, so the batch's files remain and the cycle does not
    // count as having set one aside.
    return;
  }
  setAsideWaitsForRoom_ = false;
  setAside_ = true;
  LogForwarderCritical("PostResultsForwarder: the parent refused a batch (" + refusal +
                       "): set aside as " + copy.Text().StdString());
  changes_->Made(batch_, copy);
  // The result can be dropped because each failure is already logged; a file that stays is
  // collected again by a later walk.
  static_cast<void>(DeleteFiles(batch_));
  changes_->Gone(batch_);
  batch_.clear();
}

FileLocation PostResultsForwarder::WriteSetAsideCopy(const FileLocation* batchFile,
                                                     UText<UTF8> batchText,
                                                     const std::string& kind) {
  const FileLocation debug = locations_->GetDebugDirectory();
  CreateDirectoryChecked(debug);
  WindowsPlatform::FileReadingPath source;
  std::uint64_t size = batchText.Length();
  if (batchFile != nullptr) {
    source.Open(*batchFile, false);
    // The size is fixed once here, and both the room request and the copy loop below use it.
    size = source.OpenedSize();
  }
  // Written where the start empties what a stop left, and moved into place once whole.
  TemporaryFileLocation copy(TemporaryFileTarget(locations_->GetTemporaryDirectory()));
  // Bytes that stay on the volume: asked of its room as every writer of outside bytes does.
  VolumeWriteRoom room(*room_, debug, &VolumeWriteRoom::RaiseVolumeMarginReached, size);
  FileDataSink sink(room);  // flushed at End: on the disk before the batch's files go
  sink.SetTarget(copy.Path(), 0);
  sink.Begin();
  if (batchFile != nullptr) {
    std::vector<char> buffer(kCopyBufferBytes);
    for (FileReadingLoop loop(buffer.data(), buffer.data() + buffer.size(), source, 0, size);
         loop.HasMore(); loop.Advance()) {
      sink.Write(loop.Chunk().begin(), loop.Chunk().end());
    }
    source.Close();
  } else {
    sink.Write(batchText.begin(), batchText.end());
  }
  // Must come before the commit: it flushes the data, so the final name never stands for a copy
  // that is not on disk.
  sink.End();
  FileLocation target;
  // The counter starts at 0 with each forwarder, so names from an earlier run can still be there.
  // If "http413-01" exists, the next turn tries "http413-02"; numbers passed over are not used
  // again.
  do {
    target = debug.Child(FileName(UText<UTF8>(kind + "-" + NextDebugNumber())));
  } while (target.Exists());
  copy.Commit(target);
  FlushFolder(debug);
  return target;
}

// Reached from walks of both directories, so the file may be a packed container as well as a plain
// report.
void PostResultsForwarder::NoteUnreadable(const FileLocation& report) {
  failedOnReport_ = true;
  // A different file starts its own count, so failures that alternate between two files move
  // neither of them.
  if (!(report == unreadable_)) {
    unreadable_ = report;
    unreadableFailures_ = 0;
  }
  // Failures 1 and 2 return here; the third goes on to move the file.
  if (++unreadableFailures_ < kUnreadableCycles) {
    return;
  }
  // Cleared before the move is tried, so if the move fails, three more failing cycles pass before
  // the next attempt.
  unreadable_ = FileLocation();
  unreadableFailures_ = 0;
  // Taken before the try block, whose handler would describe the failed move instead of the read
  // failure.
  const std::string reason = DescribedForwarderException();
  try {
    const FileLocation debug = locations_->GetDebugDirectory();
    const FileLocation target =
        debug.Child(FileName(UText<UTF8>("unreadable-" + report.NameText().Text().StdString())));
    CreateDirectoryChecked(debug);
    MoveFileChecked(report, target);
    changes_->Made({report}, target);
    changes_->Gone({report});
    LogForwarderCritical("PostResultsForwarder: moved unreadable report " +
                         report.Text().StdString() + " to " + target.Text().StdString() + ": " +
                         reason);
  } catch (...) {
    // Not raised, so that the caller's rethrow still delivers the original read failure.
    LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
  }
}
