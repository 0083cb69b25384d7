#include "Relay/ReportUpload/Forwarding/PostResultsForwarder.h"

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Relay/ReportUpload/Store/ResultArchiveWriter.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Forwarding/TextBatchSink.h"
#include "Relay/Volume/Errors.h"
#include "Relay/Volume/VolumeWriteRoom.h"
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
#include "Shared/Portable/Vantreel/Threads/Errors.h"

namespace {

// Cycles in a row that may fail on one report before it is moved aside.
constexpr unsigned kUnreadableCycles = 3;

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
  // `room`: what a file's blocks are asked of.
  BatchEnvelope(X509* certificate, const EVP_CIPHER* cipher, WindowsPlatform::FileWritingPath* file,
                DataReceiver* text, WriteRoom& room)
      : sink_(room, true) {
    if (certificate != nullptr) {
      DataReceiver* output = text;
      if (file != nullptr) {
        sink_.SetTarget(*file, 0);
        output = &sink_;
      }
      encrypted_.SetOutput(*output, certificate, cipher);
      envelope_ = &encrypted_;
    } else if (file != nullptr) {
      stored_.AttachFile(*file, 0, room);
    } else {
      stored_.SetTarget(*text);
    }
  }
  BatchEnvelope(const BatchEnvelope&) = delete;
  BatchEnvelope& operator=(const BatchEnvelope&) = delete;

  DataReceiver& Receiver() noexcept { return *envelope_; }

 private:
  FileDataSink sink_;  // posted and deleted: no need to reach the disk
  EncryptedFileWriter encrypted_;
  UncompressedFileWriter stored_;
  DataReceiver* envelope_ = &stored_;
};

// Within a handler: the failure is a full volume, or the volume's room refusing a write.
bool IsNoRoom() noexcept {
  try {
    throw;
  } catch (const DiskFullError&) {
    return true;
  } catch (const VolumeMarginReached&) {
    return true;
  } catch (...) {
    return false;
  }
}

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

PostResultsForwarder::PostResultsForwarder(
    PostResultsFileLocations& locations, const HeldReports& held,
    PostResultsForwardingSettings& settings, HTTPRequester& requester, const Event& stopEvent,
    MutexGuarded<bool>& parentFailed, const BodySizeLimit& bodyLimit,
    const ForwarderBackOff& backOff, SetAsideBatches& setAside, VolumeRoom& room,
    ReportBufferChanges& changes, RandomBitsSource& randomBits)
    : ForwarderLoop(settings, requester, stopEvent, parentFailed, bodyLimit, backOff,
                    "PostResultsFwd", "reports", randomBits),
      locations_(&locations),
      held_(&held),
      setAside_(&setAside),
      room_(&room),
      changes_(&changes),
      records_(locations) {}

PostResultsForwarder::~PostResultsForwarder() = default;

void PostResultsForwarder::ForwardOnce() {
  ++cycle_;
  fullBatchWaiting_ = false;
  failedOnReport_ = false;
  try {
    // What is packed goes first: it needs no room on the volume, and sending it frees room for
    // packing.
    std::exception_ptr postFailure;
    try {
      PostBatches();
    } catch (const StopRequest&) {
      throw;
    } catch (...) {
      postFailure = std::current_exception();
    }
    bool roomless = false;
    const bool packed = PackBufferedReports(postFailure != nullptr, roomless);
    if (postFailure) {
      std::rethrow_exception(postFailure);
    }
    if (packed) {
      PostBatches();
    } else if (roomless) {
      ForwardUnpackedReports();
    }
    if (TakeResendDue()) {
      ResendSetAside(*setAside_, SetAsideBatches::Road::kReports, HTTPHeaderMap());
    }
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

bool PostResultsForwarder::PackBufferedReports(bool afterFailedPost, bool& roomless) {
  const FileLocation collection = locations_->GetCollectionDirectory();
  const FileLocation forwarding = locations_->GetForwardingBufferDirectory();
  bool packed = false;
  try {
    for (;;) {
      const FileLocation temporary = locations_->GetTemporaryDirectory();
      TemporaryFileLocation container(TemporaryFileTarget(temporary));
      CompressedFileWriter writer;
      // Its bytes stay until the parent took them: asked of the volume's room as every writer's.
      VolumeWriteRoom room(*room_, temporary, &VolumeWriteRoom::RaiseVolumeMarginReached,
                           Settings().GetResultSizeLimit());
      writer.AttachFile(container.Path(), 0, room);  // flushed at End
      ResultArchiveWriter archive(writer);
      bool exhausted = true;
      const std::vector<FileLocation> reports = CollectFiles(collection, archive, exhausted);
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
        records_.Remove(record);
        throw;
      }
      const std::exception_ptr failure = TakeOut(reports, target);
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
    throw;
  } catch (...) {
    if (IsNoRoom()) {
      // The reports stay whole in the collection directory.
      roomless = true;
      if (!packingWaitsForRoom_) {
        packingWaitsForRoom_ = true;
        LogForwarderCritical("PostResultsForwarder: no room to pack reports, waiting: " +
                             DescribedForwarderException());
      }
    } else if (!afterFailedPost) {
      throw;
    } else {
      LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
    }
  }
  return packed;
}

void PostResultsForwarder::PostBatches() {
  // The last post was refused and left its batch in place, with nothing taken after it.
  bool leftInPlace = false;
  for (;;) {
    CheckForStop();
    std::optional<std::size_t> refused = RefusedBatchToPost(false);
    BuiltBatch built;
    bool exhausted = true;
    Build(built, refused ? &refused_[*refused].files : nullptr, exhausted);
    if (batch_.empty() && !refused) {
      refused = RefusedBatchToPost(true);
      if (refused) {
        Build(built, &refused_[*refused].files, exhausted);
      }
    }
    if (batch_.empty()) {
      if (refused) {
        ForgetRefused(*refused);  // its files are gone
        continue;
      }
      if (leftInPlace) {
        RaiseRoadFault();
      }
      return;
    }
    if (refused) {
      refused_[*refused].postedInCycle = cycle_;
    }
    const Posted posted = built.file
                              ? PostBatch(&built.file->Location(), UText<UTF8>(), false, refused)
                              : PostBatch(nullptr, built.text.Text(), false, refused);
    leftInPlace = posted == Posted::kRefused;
    if (posted == Posted::kTaken && !refused && !RefusedBatchToPost(false)) {
      fullBatchWaiting_ = !exhausted;
      return;
    }
  }
}

void PostResultsForwarder::Build(BuiltBatch& built, const std::vector<FileLocation>* only,
                                 bool& exhausted) {
  const FileLocation forwarding = locations_->GetForwardingBufferDirectory();
  built.file.reset();
  built.text = AutoUString<UTF8>();
  batch_.clear();
  if (only == nullptr && !HasFiles(forwarding)) {
    return;
  }
  AutoX509 certificate = Settings().GetEncryptionCertificate();
  try {
    built.file.emplace(TemporaryFileTarget(locations_->GetTemporaryDirectory()));
    BuildBatch(certificate.Get(), forwarding, &built.file->Path(), nullptr, only, exhausted);
    built.file->Path().Close();
  } catch (const StopRequest&) {
    throw;
  } catch (...) {
    if (!IsNoRoom()) {
      throw;
    }
    built.file.reset();
    TextBatchSink text(BodyLimitBytes());
    BuildBatch(certificate.Get(), forwarding, nullptr, &text.Receiver(), only, exhausted);
    built.text = std::move(text.Text());
  }
}

std::optional<std::size_t> PostResultsForwarder::RefusedBatchToPost(bool inTurn) const {
  for (std::size_t i = 0; i < refused_.size(); ++i) {
    const RefusedBatch& batch = refused_[i];
    if (batch.postedInCycle == cycle_) {
      continue;
    }
    if (inTurn || (!RefusedSinceTake() && batch.refusedAt < Takes())) {
      return i;
    }
  }
  return std::nullopt;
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
    reports = CollectFiles(locations_->GetCollectionDirectory(), archive, exhausted);
  }
  if (reports.empty()) {
    return;
  }
  AutoX509 certificate = Settings().GetEncryptionCertificate();
  TextBatchSink batch(bodyLimit);
  WriteRoom::Uncounted inMemory;
  BatchEnvelope envelope(certificate.Get(), Settings().GetEncryptionCipher(), nullptr,
                         &batch.Receiver(), inMemory);
  ResultArchiveWriter archive(envelope.Receiver());
  archive.Begin();
  AddTextSection(archive, container.Text().Text());
  archive.End();
  batch_ = std::move(reports);
  if (PostBatch(nullptr, batch.Text().Text(), true, std::nullopt) == Posted::kTaken) {
    fullBatchWaiting_ = !exhausted;
  }
}

PostResultsForwarder::Posted PostResultsForwarder::PostBatch(const FileLocation* batchFile,
                                                             UText<UTF8> batchText,
                                                             bool plainReports,
                                                             std::optional<std::size_t> refused) {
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
  } catch (...) {
    RemoveRecord(sending);
    if (HandledRefusalStatus() == 0) {
      throw;
    }
    const Refusal refusal = NoteRefused(refused ? refused_[*refused].refusedAt : kNeverRefused);
    if (plainReports) {
      // Reports packed in memory for want of room: they stay whole, to be packed when there is.
      RaiseRoadFault();
    }
    if (refusal == Refusal::kSetAside && SetAside(batchFile, batchText)) {
      if (refused) {
        ForgetRefused(*refused);
      }
      return Posted::kSetAside;
    }
    KeepRefused(refused);
    if (refusal == Refusal::kRoad) {
      RaiseRoadFault();
    }
    return refusal == Refusal::kSetAside ? Posted::kSetAside : Posted::kRefused;
  }
  NoteTaken();
  if (refused) {
    ForgetRefused(*refused);
  }
  std::optional<FileLocation> taken;
  if (sending) {
    try {
      taken = records_.MarkTaken(*sending);
    } catch (...) {
      LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
    }
  }
  const std::exception_ptr failure = TakeOut(batch_, FileLocation());
  RemoveRecord(taken);
  RemoveRecord(sending);
  batch_.clear();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return Posted::kTaken;
}

void PostResultsForwarder::KeepRefused(std::optional<std::size_t> refused) {
  if (refused) {
    RefusedBatch batch = std::move(refused_[*refused]);
    refused_.erase(refused_.begin() + static_cast<std::ptrdiff_t>(*refused));
    batch.refusedAt = Takes();
    refused_.push_back(std::move(batch));
    return;
  }
  for (const FileLocation& file : batch_) {
    refusedFiles_.insert(file.Text().StdString());
  }
  refused_.push_back(RefusedBatch{batch_, Takes(), cycle_});
}

void PostResultsForwarder::ForgetRefused(std::size_t refused) {
  for (const FileLocation& file : refused_[refused].files) {
    refusedFiles_.erase(file.Text().StdString());
  }
  refused_.erase(refused_.begin() + static_cast<std::ptrdiff_t>(refused));
}

void PostResultsForwarder::FinishRecorded() noexcept { records_.FinishRecorded(); }

std::exception_ptr PostResultsForwarder::TakeOut(const std::vector<FileLocation>& files,
                                                 const FileLocation& into) {
  const std::exception_ptr failure = DeleteFiles(files);
  changes_->Moved(files, into);
  return failure;
}

void PostResultsForwarder::BuildBatch(X509* certificate, const FileLocation& directory,
                                      WindowsPlatform::FileWritingPath* file, DataReceiver* text,
                                      const std::vector<FileLocation>* only, bool& exhausted) {
  batch_.clear();
  // The batch file's bytes stay on the volume until it is posted: asked of its room.
  VolumeWriteRoom room(*room_, locations_->GetTemporaryDirectory(),
                       &VolumeWriteRoom::RaiseVolumeMarginReached, Settings().GetResultSizeLimit());
  BatchEnvelope envelope(certificate, Settings().GetEncryptionCipher(), file, text, room);
  ResultArchiveWriter archive(envelope.Receiver());
  batch_ = CollectFiles(directory, archive, exhausted, only);
}

std::vector<FileLocation> PostResultsForwarder::CollectFiles(
    const FileLocation& directory, ResultArchiveReceiver& archive, bool& exhausted,
    const std::vector<FileLocation>* only) {
  std::set<std::string> wanted;
  if (only != nullptr) {
    for (const FileLocation& file : *only) {
      wanted.insert(file.Text().StdString());
    }
  }
  archive.Begin();
  std::vector<FileLocation> files;
  FileLoop loop(directory);
  // Read once per walk, after it began.
  const std::uint64_t limit = only != nullptr ? UINT64_MAX : Settings().GetResultSizeLimit();
  std::uint64_t total = 0;
  exhausted = true;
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
    const std::string path = file.Text().StdString();
    if (only != nullptr ? !wanted.contains(path) : refusedFiles_.contains(path)) {
      continue;
    }
    // Held before it was moved here, so a file found unheld is one whose request ended.
    if (held_->IsHeld(file)) {
      continue;
    }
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
    files.push_back(file);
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

bool PostResultsForwarder::SetAside(const FileLocation* batchFile, UText<UTF8> batchText) {
  const std::string refusal = DescribedForwarderException();
  FileLocation copy;
  try {
    copy = setAside_->Put(SetAsideBatches::Road::kReports, batchFile, batchText,
                          HandledRefusalStatus());
  } catch (const SetAsideBoundReached&) {
    if (!setAsideBoundSaid_) {
      setAsideBoundSaid_ = true;
      LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException() +
                           ": a batch the parent refuses while it takes others stays in place, "
                           "posted again after it takes another");
    }
    return false;
  } catch (...) {
    if (!setAsideWaitsForRoom_) {
      setAsideWaitsForRoom_ = true;
      LogForwarderCritical("PostResultsForwarder: cannot set aside a batch the parent refused (" +
                           refusal + "), it stays in place: " + DescribedForwarderException());
    }
    return false;
  }
  setAsideWaitsForRoom_ = false;
  setAsideBoundSaid_ = false;
  NoteSetAside(copy);
  LogForwarderCritical("PostResultsForwarder: the parent refused a batch (" + refusal +
                       ") while it took others: set aside as " + copy.Text().StdString());
  static_cast<void>(TakeOut(batch_, copy));
  batch_.clear();
  return true;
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
    changes_->Moved({report}, target);
    LogForwarderCritical("PostResultsForwarder: moved unreadable report " +
                         report.Text().StdString() + " to " + target.Text().StdString() + ": " +
                         reason);
  } catch (...) {
    LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
  }
}
