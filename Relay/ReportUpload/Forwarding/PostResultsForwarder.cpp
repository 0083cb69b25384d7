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
#include "Relay/ReportUpload/Store/ResultArchiveSectionReader.h"
#include "Relay/Volume/Errors.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileReader.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/Formats/UncompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// Cycles in a row that may fail on one report before it is moved aside.
constexpr unsigned kUnreadableCycles = 3;

// A new temporary file inside the temporary directory, never beside it: a location there that is
// not a directory makes TemporaryFileLocation fail (ENOTDIR, ENOENT) instead of writing into the
// collection directory, where the file would pass for a report.
FileLocation TemporaryFileTarget(const FileLocation& temporaryDirectory) {
  return temporaryDirectory.Child(FileName("forwarding"));
}

// What a batch holds beyond its files' bytes, at the most that matters for the parent's body limit:
// the envelope, the section heads, the container heads.
constexpr std::uint64_t kEnvelopeAllowance = 1024;

// True when the file begins as a compressed container ("##SC001"), which may hold an archive of
// several reports.
bool LooksLikeContainer(const FileLocation& file) {
  try {
    WindowsPlatform::FileReadingPath path(file);
    char head[8] = {};
    FileReader reader(path, 0);
    reader.ReadExactly(head, head + sizeof head);
    return std::string(head, sizeof head) == std::string("##SC001\0", 8);
  } catch (const std::exception&) {
    return false;  // shorter, or gone: not a container to part
  }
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
    if (ResendDue()) {
      std::vector<std::size_t> leftOut;
      for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (pieces_[i].state == Piece::State::kLeftOut) {
          leftOut.push_back(i);
        }
      }
      ResendSetAside(*setAside_, SetAsideBatches::Road::kReports, HTTPHeaderMap(), leftOut.size(),
                     [this, &leftOut](std::size_t k) {
                       const std::size_t piece = leftOut[k];
                       BuiltBatch built;
                       bool exhausted = true;
                       Build(built, &pieces_[piece].files, exhausted);
                       if (!batch_.empty() &&
                           (built.file ? PostBatch(&built.file->Location(), UText<UTF8>(), false,
                                                   true)
                                       : PostBatch(nullptr, built.text.Text(), false, true)) ==
                               Posted::kRefused) {
                         return false;
                       }
                       ForgetPiece(piece);
                       return true;
                     });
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
      const std::exception_ptr failure = TakeOut(reports, {target});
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
  // Pieces refused alone are posted again once the cycle has nothing else to post.
  bool pendingTried = false;
  for (;;) {
    CheckForStop();
    JudgeRefused();
    if (RefusalsEndPosts()) {
      return;
    }
    std::optional<std::size_t> piece = IsRoadAtFault() ? RoadProbe() : FirstToPost(pieces_);
    if (piece && SplitOversized(*piece)) {
      continue;
    }
    BuiltBatch built;
    bool exhausted = true;
    Build(built, piece ? &pieces_[*piece].files : nullptr, exhausted);
    bool retry = false;
    if (batch_.empty() && !piece) {
      // No fresh file: while the road is at fault the least held apart, else a report refused
      // alone whose retry is due, tells whether the parent takes anything.
      if (IsRoadAtFault()) {
        piece = SmallestPiece();
      } else if (!pendingTried) {
        pendingTried = true;
        piece = PendingDue(pieces_);
        retry = piece.has_value();
      }
      if (!piece) {
        return;
      }
      Build(built, &pieces_[*piece].files, exhausted);
    }
    if (batch_.empty()) {
      ForgetPiece(*piece);  // its files are gone
      continue;
    }
    postedBytes_ = built.Bytes();
    if (!piece && batch_.size() == 1 && postedBytes_ + kEnvelopeAllowance > refusedSize_) {
      // One container above the parent's body limit: parted before it is posted.
      AddPiece(Piece(batch_));
      if (Halve(pieces_.size() - 1)) {
        continue;
      }
      ForgetPiece(pieces_.size() - 1);
    }
    if (piece) {
      pieces_[*piece].triedAt = CurrentClock().MonotonicMicroseconds();
    }
    const Posted posted = built.file
                              ? PostBatch(&built.file->Location(), UText<UTF8>(), false, retry)
                              : PostBatch(nullptr, built.text.Text(), false, retry);
    if (posted == Posted::kRefused) {
      if (retry) {
        continue;  // refused again: the same report, still waiting to be judged
      }
      if (IsRoadAtFault()) {
        // Everything stays in place; what was refused is judged again once the parent takes.
        UnjudgeRefused();
        RaiseRoadFault();
      }
      SplitRefused(piece);
      continue;
    }
    if (piece) {
      ForgetPiece(*piece);
      continue;
    }
    if (FirstToPost(pieces_)) {
      continue;
    }
    JudgeRefused();
    fullBatchWaiting_ = !exhausted;
    return;
  }
}

std::optional<std::size_t> PostResultsForwarder::RoadProbe() {
  // In turn a fresh batch and the least held apart, so that neither a report the parent refuses
  // nor a batch holding one stands in the way of the other once the road is back.
  probeFresh_ = !probeFresh_;
  return probeFresh_ ? std::nullopt : SmallestPiece();
}

void PostResultsForwarder::JudgeRefused() {
  for (std::size_t i = pieces_.size(); i > 0; --i) {
    const Piece& piece = pieces_[i - 1];
    if (piece.state == Piece::State::kRefused && piece.refusedAt < Takes()) {
      SetAsideReport(i - 1);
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
  postedBytes_ = batch.Text().Length();
  if (PostBatch(nullptr, batch.Text().Text(), true, false) == Posted::kTaken) {
    fullBatchWaiting_ = !exhausted;
  } else if (IsRoadAtFault()) {
    RaiseRoadFault();
  }
  // Refused, they stay whole, to be packed once there is room, and parted as containers then.
}

PostResultsForwarder::Posted PostResultsForwarder::PostBatch(const FileLocation* batchFile,
                                                             UText<UTF8> batchText,
                                                             bool plainReports, bool judged) {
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
    const std::int32_t status = HandledRefusalStatus();
    if (status == 0) {
      throw;
    }
    if (status == 413) {
      // The parent's body limit lies below this batch.
      refusedSize_ = std::min(refusedSize_, postedBytes_);
    }
    if (!judged) {
      NoteRefused();
    }
    return Posted::kRefused;
  }
  NoteTaken();
  std::optional<FileLocation> taken;
  if (sending) {
    try {
      taken = records_.MarkTaken(*sending);
    } catch (...) {
      LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
    }
  }
  const std::exception_ptr failure = TakeOut(batch_, {});
  RemoveRecord(taken);
  RemoveRecord(sending);
  batch_.clear();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return Posted::kTaken;
}

void PostResultsForwarder::SplitRefused(std::optional<std::size_t> piece) {
  if (!piece) {
    AddPiece(Piece(batch_));
    piece = pieces_.size() - 1;
  }
  if (Halve(*piece)) {
    return;
  }
  Piece& alone = pieces_[*piece];
  alone.state = Piece::State::kRefused;
  alone.refusedAt = Takes();
  alone.status = LastRefusalStatus();
  alone.refusal = LastRefusal();
  alone.triedAt = CurrentClock().MonotonicMicroseconds();
}

bool PostResultsForwarder::SplitOversized(std::size_t piece) {
  return pieces_[piece].state != Piece::State::kLeftOut &&
         pieces_[piece].bytes + kEnvelopeAllowance > refusedSize_ && Halve(piece);
}

bool PostResultsForwarder::Halve(std::size_t piece) {
  const std::vector<FileLocation> files = pieces_[piece].files;
  if (files.size() >= 2) {
    // Halves of its bytes, each at least one file.
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const FileLocation& file : files) {
      FileItem item;
      sizes.push_back(item.Find(file) ? item.Size() : 0);
      total += sizes.back();
    }
    std::size_t half = 1;
    for (std::uint64_t sum = sizes[0]; half + 1 < files.size() && sum + sizes[half] <= total / 2;
         ++half) {
      sum += sizes[half];
    }
    ForgetPiece(piece);
    AddPiece(Piece({files.begin(), files.begin() + static_cast<std::ptrdiff_t>(half)}));
    AddPiece(Piece({files.begin() + static_cast<std::ptrdiff_t>(half), files.end()}));
    return true;
  }
  const std::vector<FileLocation> parts = Repack(files.front());
  if (parts.empty()) {
    return false;
  }
  ForgetPiece(piece);
  for (const FileLocation& part : parts) {
    AddPiece(Piece({part}));
  }
  return true;
}

std::vector<FileLocation> PostResultsForwarder::Repack(const FileLocation& container) {
  if (!LooksLikeContainer(container)) {
    return {};
  }
  try {
    // The lengths of its sections, each a report.
    std::vector<std::uint64_t> lengths;
    std::uint64_t total = 0;
    {
      WindowsPlatform::FileReadingPath path(container);
      CompressedFileReader reader;
      reader.SetByteLimit(BodyLimitBytes());
      reader.Open(path);
      while (!reader.AtEnd()) {
        CheckForStop();
        ResultArchiveSectionReader section(reader);
        lengths.push_back(section.Remaining());
        total += lengths.back();
        section.SkipRest();
      }
    }
    if (lengths.size() < 2) {
      return {};
    }
    std::size_t half = 1;
    for (std::uint64_t sum = lengths[0]; half + 1 < lengths.size() && sum + lengths[half] <= total / 2;
         ++half) {
      sum += lengths[half];
    }
    const FileLocation temporary = locations_->GetTemporaryDirectory();
    std::optional<TemporaryFileLocation> parts[2];
    parts[0].emplace(TemporaryFileTarget(temporary));
    parts[1].emplace(TemporaryFileTarget(temporary));
    {
      WindowsPlatform::FileReadingPath path(container);
      CompressedFileReader reader;
      reader.SetByteLimit(BodyLimitBytes());
      reader.Open(path);
      std::size_t next = 0;
      for (std::size_t part = 0; part < 2; ++part) {
        CompressedFileWriter writer;
        VolumeWriteRoom room(*room_, temporary, &VolumeWriteRoom::RaiseVolumeMarginReached, 0);
        writer.AttachFile(parts[part]->Path(), 0, room);  // flushed at End
        ResultArchiveWriter archive(writer);
        archive.Begin();
        for (const std::size_t end = part == 0 ? half : lengths.size(); next < end; ++next) {
          CheckForStop();
          ResultArchiveSectionReader section(reader);
          TransferData(section, archive.BeginSection(section.Remaining()));
        }
        archive.End();
      }
    }
    const FileLocation forwarding = locations_->GetForwardingBufferDirectory();
    const std::vector<FileLocation> targets{locations_->NextForwardingLocation(),
                                            locations_->NextForwardingLocation()};
    // Until the container is deleted, a start deletes the parts and keeps it whole.
    const FileLocation record = records_.RecordRepacked(container, targets);
    std::size_t committed = 0;
    try {
      for (; committed < 2; ++committed) {
        parts[committed]->Commit(targets[committed]);
      }
      FlushFolder(forwarding);
      DeleteFileItemChecked(container);
    } catch (...) {
      for (std::size_t part = 0; part < committed; ++part) {
        RemoveQuietly(targets[part], QuietRemoval::kRetried);
      }
      records_.Remove(record);
      throw;
    }
    records_.Remove(record);
    changes_->Repacked(container, targets, {half, lengths.size() - half});
    repackFailedSaid_ = false;
    return targets;
  } catch (const StopRequest&) {
    throw;
  } catch (...) {
    if (!repackFailedSaid_) {
      repackFailedSaid_ = true;
      LogForwarderCritical("PostResultsForwarder: cannot part " + container.Text().StdString() +
                           ", a container the parent refused, into halves: " +
                           DescribedForwarderException());
    }
    return {};
  }
}

void PostResultsForwarder::SetAsideReport(std::size_t index) {
  Piece& piece = pieces_[index];
  const FileLocation report = piece.files.front();
  FileItem item;
  if (!item.Find(report)) {
    ForgetPiece(index);  // gone meanwhile
    return;
  }
  FileLocation copy;
  try {
    copy = setAside_->PutReport(report, piece.status);
  } catch (const SetAsideBoundReached&) {
    piece.state = Piece::State::kLeftOut;
    if (!setAsideBoundSaid_) {
      setAsideBoundSaid_ = true;
      LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException() +
                           ": a report the parent refuses alone stays in place, out of the "
                           "batches, and is posted again with those set aside");
    }
    return;
  } catch (...) {
    piece.state = Piece::State::kLeftOut;
    if (!setAsideFailedSaid_) {
      setAsideFailedSaid_ = true;
      LogForwarderCritical("PostResultsForwarder: cannot set aside the report " +
                           report.Text().StdString() + ", which the parent refused alone (" +
                           piece.refusal +
                           "): it stays in place, out of the batches, and is posted again with "
                           "those set aside: " +
                           DescribedForwarderException());
    }
    return;
  }
  setAsideFailedSaid_ = false;
  setAsideBoundSaid_ = false;
  NoteSetAside(copy);
  const std::string name = report.NameText().Text().StdString();
  const std::string again = "it is posted again every " +
                            std::to_string(ResendSpacing() / kMicrosecondsPerSecond) +
                            " s while the parent takes batches and at each start, and goes once "
                            "the parent takes it";
  if (piece.status == 413) {
    LogForwarderCritical(
        "PostResultsForwarder: the parent refused the report " + name + " of " +
        std::to_string(item.Size()) + " bytes alone (" + piece.refusal +
        "): it does not pass the parent's body limit, below the " + std::to_string(refusedSize_) +
        " bytes it refused, while this relay takes reports of up to " +
        std::to_string(Settings().GetBufferDirectoryMaxSize()) +
        " bytes (BufferDirectoryMaxSize): set aside as " + copy.Text().StdString() + "; " + again +
        ": raise the parent's _VYDRelay_HTTPServer_BodySizeLimit above its size");
  } else {
    LogForwarderCritical("PostResultsForwarder: the parent refused the report " + name +
                         " alone (" + piece.refusal + ") while it took others: set aside as " +
                         copy.Text().StdString() + "; " + again +
                         "; keep it meanwhile (it holds reports answered 200) and see the "
                         "parent's log for why it refuses it");
  }
  changes_->Moved({report}, {copy});
  ForgetPiece(index);
}

void PostResultsForwarder::AddPiece(Piece piece) {
  piece.bytes = 0;
  for (const FileLocation& file : piece.files) {
    pieceFiles_.insert(file.Text().StdString());
    FileItem item;
    piece.bytes += item.Find(file) ? item.Size() : 0;
  }
  pieces_.push_back(std::move(piece));
}

void PostResultsForwarder::ForgetPiece(std::size_t piece) {
  for (const FileLocation& file : pieces_[piece].files) {
    pieceFiles_.erase(file.Text().StdString());
  }
  pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(piece));
}

void PostResultsForwarder::UnjudgeRefused() {
  for (Piece& piece : pieces_) {
    if (piece.state == Piece::State::kRefused) {
      piece.state = Piece::State::kToPost;
    }
  }
}

void PostResultsForwarder::PostSetAside(const FileLocation& item, const HTTPHeaderMap& headers) {
  if (!SetAsideBatches::IsReport(item)) {
    ForwarderLoop::PostSetAside(item, headers);  // a batch, as it stands
    return;
  }
  // A report: in a batch of its own (in memory when the volume has no room for its file).
  BuiltBatch built;
  const std::vector<FileLocation> only{item};
  bool exhausted = true;
  Build(built, &only, exhausted);
  batch_.clear();
  if (!built.file) {
    PostToParent(nullptr, built.text.Text());
    return;
  }
  PostToParent(&built.file->Location(), UText<UTF8>());
}

void PostResultsForwarder::FinishRecorded() noexcept { records_.FinishRecorded(); }

std::exception_ptr PostResultsForwarder::TakeOut(const std::vector<FileLocation>& files,
                                                 const std::vector<FileLocation>& into) {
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
  archive.Begin();
  std::vector<FileLocation> files;
  exhausted = true;
  // Adds the file unless it is held or gone; true when it did.
  const auto add = [&](const FileLocation& file) {
    // Held before it was moved here, so a file found unheld is one whose request ended.
    if (held_->IsHeld(file)) {
      return false;
    }
    try {
      AddFileSection(archive, file);
    } catch (const FileItemError&) {
      return false;  // gone before its section began: nothing of it was written
    } catch (const FileIOError& error) {
      if (Names(error, file)) {
        NoteUnreadable(file);
      }
      throw;
    }
    files.push_back(file);
    return true;
  };
  if (only != nullptr) {
    for (const FileLocation& file : *only) {
      CheckForStop();
      add(file);
    }
    archive.End();
    return files;
  }
  FileLoop loop(directory);
  // Read once per walk, after it began.
  bool strict = false;
  const std::uint64_t limit = BatchLimit(strict);
  std::uint64_t total = 0;
  for (; loop.HasMore(); loop.Next()) {
    CheckForStop();
    if (total >= limit) {
      exhausted = false;
      break;
    }
    const FileItem& item = loop.Current();
    if (!item.IsFound() || item.IsDirectory() || pieceFiles_.contains(item.Location().Text().StdString())) {
      continue;
    }
    if (strict && !files.empty() && total + item.Size() > limit) {
      exhausted = false;
      break;
    }
    if (add(item.Location())) {
      total += item.Size();
    }
  }
  archive.End();
  return files;
}

std::uint64_t PostResultsForwarder::BatchLimit(bool& strict) {
  const std::uint64_t limit = Settings().GetResultSizeLimit();
  const std::uint64_t below =
      refusedSize_ > 2 * kEnvelopeAllowance ? refusedSize_ - kEnvelopeAllowance : kEnvelopeAllowance;
  strict = below < limit;
  return strict ? below : limit;
}

std::uint64_t PostResultsForwarder::BuiltBatch::Bytes() const {
  if (!file) {
    return text.Length();
  }
  FileItem item;
  return item.Find(file->Location()) ? item.Size() : 0;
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
    changes_->Moved({report}, {target});
    LogForwarderCritical("PostResultsForwarder: moved unreadable report " +
                         report.Text().StdString() + " to " + target.Text().StdString() + ": " +
                         reason);
  } catch (...) {
    LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
  }
}
