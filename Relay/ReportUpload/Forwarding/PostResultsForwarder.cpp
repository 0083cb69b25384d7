/*
 * Sends the stored reports to the parent in batches and deletes them once they are taken.
 * ForwardOnce runs a cycle: it posts what waits in the forwarding directory, packs the plain
 * reports of the collection directory into containers there, network by network, and posts again,
 * or posts from memory when the volume has no room to pack. PostBatches hands control to Apart(),
 * which works on numbered pieces (lists of files) through BuildFresh, Post, Halve, SetAside and
 * Release. Build leaves in batch_ the files that went into the batch, and PostBatch records and
 * deletes what batch_ names, so no other Build may run between the two. Records written before
 * files are deleted let a start after a stop finish the work.
 */
#include "Relay/ReportUpload/Forwarding/PostResultsForwarder.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Forwarding/TextBatchSink.h"
#include "Relay/ReportUpload/Store/ResultArchiveSectionReader.h"
#include "Relay/ReportUpload/Store/ResultArchiveWriter.h"
#include "Relay/Volume/Errors.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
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

// True when the file begins as a compressed container ("##SC001"), which may hold an archive of
// several reports.
bool LooksLikeContainer(const FileLocation& file) {
  try {
    WindowsPlatform::FileReadingPath path(file);
    char head[8] = {};
    FileReader reader(path, 0);
    reader.ReadExactly(head, head + sizeof head);
    // The magic is seven characters and a closing NUL, so both strings are made with the explicit
    // length 8; a comparison with the bare literal would stop at the NUL and never match eight
    // bytes.
    return std::string(head, sizeof head) == std::string("##SC001\0", 8);
  } catch (const std::exception&) {
    return false;  // shorter, or gone: not a container to part
  }
}

// The lengths of the container's sections, each a report; read within `byteLimit`. Raises the
// file's and the archive's failures.
std::vector<std::uint64_t> SectionLengths(const FileLocation& container, std::uint64_t byteLimit) {
  std::vector<std::uint64_t> lengths;
  WindowsPlatform::FileReadingPath path(container);
  CompressedFileReader reader;
  // Set before Open, so that the limit already holds when the first bytes are decompressed: a
  // small container can unpack to far more than its file size.
  reader.SetByteLimit(byteLimit);
  reader.Open(path);
  while (!reader.AtEnd()) {
    ResultArchiveSectionReader section(reader);
    // Read before SkipRest, while nothing of the section has been consumed, so that it is the
    // section's whole length. SkipRest then brings the reader to the next section, which the next
    // turn of the loop expects.
    lengths.push_back(section.Remaining());
    section.SkipRest();
  }
  return lengths;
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
  // Not copied, because envelope_ points at a member of the same object: a copy's pointer would
  // still lead to the writer of the original.
  BatchEnvelope(const BatchEnvelope&) = delete;
  BatchEnvelope& operator=(const BatchEnvelope&) = delete;

  DataReceiver& Receiver() noexcept { return *envelope_; }

 private:
  // Declared before encrypted_, which writes into it, so it is destroyed after it.
  FileDataSink sink_;  // posted and deleted: no need to reach the disk
  EncryptedFileWriter encrypted_;
  UncompressedFileWriter stored_;
  DataReceiver* envelope_ = &stored_;
};

// Within a handler: the failure is a full volume, or the volume's room refusing a write.
bool IsNoRoom() noexcept {
  try {
    // Raises the exception being handled again, to sort it by type. With none being handled, this
    // would end the process.
    throw;
  } catch (const DiskFullError&) {
    return true;
  } catch (const VolumeMarginReached&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The failure is about this file, as either of the two locations a file error can carry. It tells
// a report that cannot be read from trouble with the file being written, which must not count
// against the report.
bool Names(const FileIOError& error, const FileLocation& file) {
  return error.Location() == file.Text() || error.SecondLocation() == file.Text();
}

// Deletes each file that still exists. Each failure is logged; the first is answered once every
// file was tried.
std::exception_ptr DeleteFiles(const std::vector<FileLocation>& files) {
  // Only the first failure is kept for the caller; a later one is seen in the log alone. One file
  // that cannot be deleted thus does not keep the rest from being deleted.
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

// Keeps the addresses of the locations, the reports under way, the set-aside batches, the volume's
// room and the changes: it owns none of them, and they must outlive it.
PostResultsForwarder::PostResultsForwarder(
    PostResultsFileLocations& locations, const HeldReports& underWay,
    PostResultsForwardingSettings& settings, HTTPRequester& requester, const Event& stopEvent,
    MutexGuarded<bool>& parentFailed, const BodySizeLimit& bodyLimit,
    const ForwarderBackOff& backOff, ParentPace& pace, SetAsideBatches& setAside, VolumeRoom& room,
    ReportBufferChanges& changes, RandomBitsSource& randomBits)
    : ForwarderLoop(settings, requester, stopEvent, parentFailed, bodyLimit, backOff, pace,
                    ParentPace::Road::kReports, "PostResultsFwd", "reports", randomBits),
      locations_(&locations),
      underWay_(&underWay),
      setAside_(&setAside),
      room_(&room),
      changes_(&changes),
      records_(locations) {}

PostResultsForwarder::~PostResultsForwarder() = default;

// A failure to post does not end the cycle at once: the plain reports are packed first, then the
// failure is raised, before anything is posted from memory or sent again. A stop ends the cycle
// where it stands.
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
    // Told of the earlier failure, so that packing logs its own instead of raising it and the
    // post's failure is the one that leaves the cycle.
    const bool packed = PackBufferedReports(postFailure != nullptr, roomless);
    if (postFailure) {
      std::rethrow_exception(postFailure);
    }
    // Having packed something outweighs having run out of room later in the same call: posting the
    // new containers frees room, so the reports still unpacked wait for a later cycle.
    if (packed) {
      PostBatches();
    } else if (roomless) {
      ForwardUnpackedReports();
    }
    if (ResendDue()) {
      ResendSetAside(*setAside_, SetAsideBatches::Road::kReports, HTTPHeaderMap(), *this);
    }
  } catch (...) {
    // NoteUnreadable sets failedOnReport_ when a report was what failed. A failure of another kind
    // breaks the row of failures on that report, as does a cycle that succeeds, so the count
    // starts again from 0.
    if (!failedOnReport_) {
      unreadable_ = FileLocation();
      unreadableFailures_ = 0;
    }
    throw;
  }
  unreadable_ = FileLocation();
  unreadableFailures_ = 0;
}

// Packs round after round until the directory is exhausted. Answers whether at least one container
// was made, even when a later one failed for want of room; `roomless` is set in that case and left
// alone otherwise.
bool PostResultsForwarder::PackBufferedReports(bool afterFailedPost, bool& roomless) {
  const FileLocation collection = locations_->GetCollectionDirectory();
  const FileLocation forwarding = locations_->GetForwardingBufferDirectory();
  bool packed = false;
  try {
    std::vector<std::vector<FileLocation>> containers;
    // Ends when the last round reached the end of the directory and its containers are used up. A
    // new listing is made only once the stack is empty, when the reports of the previous round
    // have been deleted and so are not listed again.
    for (bool exhausted = false; !exhausted || !containers.empty();) {
      if (containers.empty()) {
        containers = PlainReportsByNetwork(collection, exhausted);
        // The list is used as a stack from its end, so it is reversed to keep the networks in the
        // order PlainReportsByNetwork gave them.
        std::reverse(containers.begin(), containers.end());
        if (containers.empty()) {
          break;
        }
      }
      const std::vector<FileLocation> chosen = std::move(containers.back());
      containers.pop_back();
      const FileLocation temporary = locations_->GetTemporaryDirectory();
      TemporaryFileLocation container(TemporaryFileTarget(temporary));
      CompressedFileWriter writer;
      // Its bytes stay until the parent took them: asked of the volume's room as every writer's.
      VolumeWriteRoom room(*room_, temporary, &VolumeWriteRoom::RaiseVolumeMarginReached,
                           Settings().GetResultSizeLimit());
      writer.AttachFile(container.Path(), 0, room);  // flushed at End
      ResultArchiveWriter archive(writer);
      bool gone = true;
      // Given the list `chosen`, CollectFiles applies no size limit, since the containers were
      // already cut to size. It also ends the archive, so the file is complete before it is
      // committed below.
      const std::vector<FileLocation> reports = CollectFiles(collection, archive, gone, &chosen);
      if (reports.empty()) {
        continue;  // gone meanwhile, or held again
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
      // Runs only once the container has its final name, so at every moment a report is on the
      // disk by itself, in the container or both. The failure to delete one is raised after the
      // record is removed.
      const std::exception_ptr failure = TakeOut(reports, {target});
      records_.Remove(record);
      if (failure) {
        std::rethrow_exception(failure);
      }
      packed = true;
      // A success arms the message about missing room again: it is logged once for a shortage, not
      // in each cycle while it lasts.
      packingWaitsForRoom_ = false;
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

std::vector<std::vector<FileLocation>> PostResultsForwarder::PlainReportsByNetwork(
    const FileLocation& collection, bool& exhausted) {
  struct Report {
    std::optional<AddressNetworks::Network> network;
    FileLocation file;
    std::uint64_t bytes = 0;
  };
  std::vector<Report> reports;
  bool strict = false;
  const std::uint64_t limit = BatchLimit(strict);
  std::uint64_t total = 0;
  exhausted = true;
  if (limit == 0) {
    return {};  // ResultSizeLimit 0: nothing is packed
  }
  FileLoop loop(collection);
  for (; loop.HasMore(); loop.Next()) {
    CheckForStop();
    // Bounds what one round keeps in memory, by bytes and by files. `exhausted` becomes false, so
    // the caller packs these reports and then lists the directory again for the rest.
    if (total >= kPackedByNetworkRound * limit || reports.size() >= kPackedByNetworkFiles) {
      exhausted = false;
      break;
    }
    const FileItem& item = loop.Current();
    if (!item.IsFound() || item.IsDirectory() || underWay_->IsHeld(item.Location())) {
      continue;
    }
    const std::optional<ClientAddressKey> poster = changes_->PosterOf(item.Location());
    // A report without a known poster gets no network. An empty optional sorts before every value,
    // so such reports come first and share containers of their own.
    reports.push_back({poster ? std::optional(AddressNetworks::WidestOf(*poster)) : std::nullopt,
                       item.Location(), item.Size()});
    total += item.Size();
  }
  // Stable, so that reports of one network keep the order of the directory walk. Sorting brings a
  // network's reports together, which the comparison with the preceding report below relies on.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const Report& a, const Report& b) { return a.network < b.network; });
  // Each network's reports in containers of at most the limit, the last report passing it (none
  // but the first passing a limit the parent taught).
  std::vector<std::vector<FileLocation>> containers;
  std::uint64_t inContainer = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const bool newNetwork = i == 0 || reports[i].network != reports[i - 1].network;
    // With a limit of 100 and reports of 60, 60 and 30 bytes from one network, the loose rule
    // gives {60, 60} and {30}: the second passes the limit and closes the container. The strict
    // rule gives {60} and {60, 30}, as 60 + 60 would pass 100. A report larger than the limit
    // still gets a container of its own.
    if (newNetwork || inContainer >= limit || (strict && inContainer + reports[i].bytes > limit)) {
      containers.emplace_back();
      inContainer = 0;
    }
    containers.back().push_back(reports[i].file);
    inContainer += reports[i].bytes;
  }
  return containers;
}

void PostResultsForwarder::PostBatches() { Apart().Post(*this); }

// Builds a batch from files that belong to no piece yet and registers them as one. The built batch
// is kept in built_ for the Post that follows, so that it need not be built twice; no value means
// there was nothing to build.
std::optional<HeldApartRoad::Item> PostResultsForwarder::BuildFresh(const Fresh& which,
                                                                    std::uint64_t /*byteLimit*/) {
  // The limit learnt is read by BatchLimit as the files are collected.
  auto built = std::make_unique<BuiltBatch>();
  bool exhausted = true;
  freshOnly_ = &which;
  try {
    Build(*built, nullptr, exhausted);
  } catch (...) {
    // freshOnly_ points at the caller's argument, so it must not outlive this call, failed or not:
    // a later walk would filter by an object that may be gone.
    freshOnly_ = nullptr;
    throw;
  }
  freshOnly_ = nullptr;
  if (batch_.empty()) {
    return std::nullopt;
  }
  const Item item = AddPiece(batch_);
  // AddPiece summed the sizes of the files; the size of the body as built replaces it, since
  // encryption and the envelope change it.
  pieces_.at(item).bytes = built->Bytes();
  pieces_.at(item).exhausted = exhausted;
  builtItem_ = item;
  built_ = std::move(built);
  return item;
}

// Posts the piece's batch, the one BuildFresh kept when the item is that one, else a new one built
// from the piece's files. Without a refusal the piece is forgotten; with one it stays, to be
// parted, set aside or posted again.
std::optional<HeldRefusal> PostResultsForwarder::Post(Item item) {
  std::unique_ptr<BuiltBatch> built;
  const bool fresh = item == builtItem_;
  if (fresh) {
    // Taken out of the members before anything else, so that ForgetPiece does not destroy the
    // batch while it is in use and a second Post of the item builds anew.
    built = std::move(built_);
    builtItem_ = 0;
  } else {
    built = std::make_unique<BuiltBatch>();
    bool exhausted = true;
    Build(*built, &pieces_.at(item).files, exhausted);
    if (batch_.empty()) {
      ForgetPiece(item);  // its files are gone
      return std::nullopt;
    }
  }
  Piece& piece = pieces_.at(item);
  piece.bytes = built->Bytes();
  const bool exhausted = piece.exhausted;
  std::optional<HeldRefusal> refusal =
      built->file ? PostBatch(&built->file->Location(), UText<UTF8>(), false)
                  : PostBatch(nullptr, built->text.Text(), false);
  if (!refusal) {
    if (fresh) {
      // Set for a fresh batch alone: one built from a list of files says nothing about what else
      // waits in the directory.
      fullBatchWaiting_ = !exhausted;
    }
    ForgetPiece(item);
  } else if (!refusal->ofTheRoad && !PostersOf(item).IsMixed()) {
    // Held for its poster's refusal, at a fault too: charged to its network at intake's door
    // until it leaves, as what is set aside is.
    for (const FileLocation& file : pieces_.at(item).files) {
      changes_->Refused(file, false);
    }
  }
  return refusal;
}

// Nothing is deleted or moved: the names leave pieceFiles_, and so CollectFiles finds the files
// again when it walks the directory.
bool PostResultsForwarder::Release(Item item, Return /*why*/) {
  ForgetPiece(item);  // among the fresh files again: the next batch holds them and what came since
  return false;
}

ItemPosters PostResultsForwarder::PostersOf(Item item) {
  return PostersOfFiles(pieces_.at(item).files);
}

// A container can have several posters and adds each of them; a file without a known one adds an
// empty entry, so that it is not overlooked when the networks are counted.
ItemPosters PostResultsForwarder::PostersOfFiles(const std::vector<FileLocation>& files) {
  ItemPosters posters;
  for (const FileLocation& file : files) {
    const std::vector<ClientAddressKey> owners = changes_->PostersOf(file);
    if (owners.empty()) {
      posters.Add(std::nullopt);
    }
    for (const ClientAddressKey& owner : owners) {
      posters.Add(owner);
    }
  }
  return posters;
}

// Builds into a temporary file first and turns to memory only when the volume has no room; other
// failures are passed on. Afterwards `built` holds either the file or the text, and batch_ the
// files that went in, fewer than `only` when some are gone or held.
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
    // Closed before the post, which opens the file by its location.
    built.file->Path().Close();
  } catch (const StopRequest&) {
    throw;
  } catch (...) {
    if (!IsNoRoom()) {
      throw;
    }
    // Lets go of the unfinished file before starting over in memory. The second BuildBatch clears
    // batch_ and walks the files again, so nothing of the failed attempt is carried over; the sink
    // is given the body limit, as the text is held whole.
    built.file.reset();
    TextBatchSink text(BodyLimitBytes());
    BuildBatch(certificate.Get(), forwarding, nullptr, &text.Receiver(), only, exhausted);
    built.text = std::move(text.Text());
  }
}

// Posts plain reports without writing to the volume: they are packed into a container in memory,
// which becomes the one section of a batch, also in memory. One batch goes out per call.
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
  if (Apart().PostsEnded()) {
    return;  // the cycle's posts are over: they go in the next
  }
  // Asked before the post: once the batch is taken, TakeOut reports these files gone to changes_,
  // which is what knows their posters.
  const ItemPosters posters = PostersOfFiles(reports);
  // PostBatch works on batch_, so the reports must be there for them to be recorded and, once
  // taken, deleted.
  batch_ = std::move(reports);
  const std::optional<HeldRefusal> refusal = PostBatch(nullptr, batch.Text().Text(), true);
  if (!refusal) {
    fullBatchWaiting_ = !exhausted;
    Apart().NoteTakenFrom(posters);
  } else {
    Apart().NoteRefusal(*refusal, batch.Text().Length());
    Apart().NoteRefusedOutside(*refusal, posters);
    if (IsRoadAtFault()) {
      Apart().RaiseRoadFault();
    }
  }
  // Refused, they stay whole, to be packed once there is room, and parted as containers then.
}

// Posts a built batch and, once the parent took it, deletes the files in batch_. A record that
// cannot be written does not hold up the post; a batch not taken, by a refusal or a failure,
// leaves the files and removes the record.
std::optional<HeldRefusal> PostResultsForwarder::PostBatch(const FileLocation* batchFile,
                                                           UText<UTF8> batchText,
                                                           bool plainReports) {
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
  std::optional<HeldRefusal> refusal;
  try {
    refusal = PostToParent(batchFile, batchText, HTTPHeaderMap());
  } catch (...) {
    RemoveRecord(sending);
    throw;
  }
  if (refusal) {
    RemoveRecord(sending);
    return refusal;
  }
  NoteTaken();
  std::optional<FileLocation> taken;
  if (sending) {
    try {
      // Marked before the first file is deleted, so that a stop halfway through the deletions
      // leaves it on the disk that the parent has this batch.
      taken = records_.MarkTaken(*sending);
    } catch (...) {
      LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException());
    }
  }
  // The empty list says that the files went into no other one. A failure to delete is kept until
  // the records and batch_ are cleared, then raised.
  const std::exception_ptr failure = TakeOut(batch_, {});
  RemoveRecord(taken);
  RemoveRecord(sending);
  batch_.clear();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::nullopt;
}

// Splits a refused piece into smaller ones. Several files are only regrouped, nothing on the disk
// changes; a single container is rewritten as two. An empty answer means that it cannot be parted
// now, and the piece then stays as it was.
HeldApartRoad::Halves PostResultsForwarder::Halve(Item item, const std::set<Network>& together) {
  // A copy, because ForgetPiece erases the piece that owns the list.
  const std::vector<FileLocation> files = pieces_.at(item).files;
  Halves halves;
  if (files.size() >= 2) {
    // By network while it holds several (one part each, a file counted as the network that holds
    // most of it; those of `together` in one), else halves of its bytes; each part one file at
    // least.
    struct Ordered {
      std::pair<bool, Network> key;
      FileLocation file;
      std::uint64_t bytes = 0;
    };
    std::vector<Network> networks;
    for (const FileLocation& file : files) {
      const std::optional<ClientAddressKey> poster = changes_->PosterOf(file);
      networks.push_back(poster ? Network(AddressNetworks::WidestOf(*poster)) : Network());
    }
    // The keys decide the grouping: files with equal keys end up side by side after the sort, and
    // each change of key starts a new group.
    const PartingKeys keys(together, networks);
    std::vector<Ordered> ordered;
    for (std::size_t i = 0; i < files.size(); ++i) {
      FileItem found;
      ordered.push_back({keys.Of(networks[i]), files[i], found.Find(files[i]) ? found.Size() : 0});
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Ordered& a, const Ordered& b) { return a.key < b.key; });
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> groups;
    std::size_t group = 0;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      group += i > 0 && ordered[i].key != ordered[i - 1].key ? 1 : 0;
      sizes.push_back(ordered[i].bytes);
      groups.push_back(group);
    }
    const std::vector<std::size_t> ends = PartEnds(sizes, groups);
    std::vector<std::vector<FileLocation>> parts(ends.size());
    for (std::size_t i = 0, part = 0; i < ordered.size(); ++i) {
      // `ends` holds the index after each part's last file. With ends {2, 5} and five files, files
      // 0 and 1 go to part 0, file 2 meets ends[0] and moves on to part 1, which takes files 2 to
      // 4. The last end is the number of files, so `part` never runs past the list.
      part += i == ends[part] ? 1 : 0;
      parts[part].push_back(ordered[i].file);
    }
    ForgetPiece(item);
    for (std::vector<FileLocation>& part : parts) {
      halves.parts.push_back(AddPiece(std::move(part)));
    }
    return halves;
  }
  // Only after Repack made the two parts is the old piece forgotten: until then its container is
  // still the file to post.
  const std::vector<FileLocation> parts = Repack(files.front(), halves.waitsForRoom);
  if (parts.empty()) {
    return halves;
  }
  ForgetPiece(item);
  for (const FileLocation& part : parts) {
    halves.parts.push_back(AddPiece({part}));
  }
  return halves;
}

// Rewrites a container as two new ones and deletes it. Answers the two locations, or nothing when
// it is no container, has fewer than two sections or failed, in which case it is left whole.
// Failures other than a stop are not raised but logged, once until a repacking succeeds.
std::vector<FileLocation> PostResultsForwarder::Repack(const FileLocation& container,
                                                       bool& roomless) {
  roomless = false;
  if (!LooksLikeContainer(container)) {
    return {};
  }
  try {
    const std::vector<std::uint64_t> lengths = SectionLengths(container, BodyLimitBytes());
    if (lengths.size() < 2) {
      return {};
    }
    const std::size_t half = HalfPoint(lengths);
    const FileLocation temporary = locations_->GetTemporaryDirectory();
    std::optional<TemporaryFileLocation> parts[2];
    parts[0].emplace(TemporaryFileTarget(temporary));
    parts[1].emplace(TemporaryFileTarget(temporary));
    {
      WindowsPlatform::FileReadingPath path(container);
      CompressedFileReader reader;
      reader.SetByteLimit(BodyLimitBytes());
      reader.Open(path);
      // One reader and one index serve both parts, since the container is read from front to back.
      // With five sections and a half point of 2, the first part takes sections 0 and 1, the
      // second 2 to 4, and changes_ is told 2 and 3 reports.
      std::size_t next = 0;
      for (std::size_t part = 0; part < 2; ++part) {
        CompressedFileWriter writer;
        VolumeWriteRoom room(*room_, temporary, &VolumeWriteRoom::RaiseVolumeMarginReached, 0);
        writer.AttachFile(parts[part]->Path(), 0, room);  // flushed at End
        ResultArchiveWriter archive(writer);
        archive.Begin();
        for (const std::size_t end = part == 0 ? half : lengths.size(); next < end; ++next) {
          CheckForStop();
          // Remaining() is asked before any byte is copied, so the new section is opened with the
          // full length of the old one.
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
    // Counts the parts that already have their final names. If a later step fails, these are
    // removed again, so that their reports do not wait both in the parts and in the container.
    std::size_t committed = 0;
    try {
      for (; committed < 2; ++committed) {
        parts[committed]->Commit(targets[committed]);
      }
      // The names of the parts must be durable before the container goes, or a crash could lose
      // both.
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
    roomless = IsNoRoom();
    if (!repackFailedSaid_) {
      repackFailedSaid_ = true;
      LogForwarderCritical("PostResultsForwarder: cannot part " + container.Text().StdString() +
                           ", a container the parent refused, into halves" +
                           (roomless ? " until the volume has room: " : ": ") +
                           DescribedForwarderException());
    }
    return {};
  }
}

// Takes the one file of a piece that cannot be parted further. True means that the piece is done
// with, set aside or gone; false that it stays held in its place.
bool PostResultsForwarder::SetAside(Item piece, const HeldRefusal& refusal) {
  const FileLocation report = pieces_.at(piece).files.front();
  FileItem item;
  if (!item.Find(report)) {
    ForgetPiece(piece);  // gone meanwhile
    return true;
  }
  // A container that could not be parted is named as one.
  std::size_t reports = 1;
  if (LooksLikeContainer(report)) {
    try {
      reports = std::max<std::size_t>(1, SectionLengths(report, BodyLimitBytes()).size());
    } catch (const StopRequest&) {
      throw;
    } catch (...) {
      // Not readable as an archive: said as the one file it is.
    }
  }
  const std::string name = report.NameText().Text().StdString();
  const std::string what =
      reports > 1 ? "a container of " + std::to_string(reports) + " reports, " + name + ","
                  : "the report " + name;
  // Read while the report is still known under its old location: further down, changes_ is told
  // that it moved.
  const std::optional<ClientAddressKey> poster = changes_->PosterOf(report);
  FileLocation copy;
  try {
    copy = setAside_->PutReport(report, refusal.status);
  } catch (const SetAsideBoundReached&) {
    if (!setAsideBoundSaid_) {
      setAsideBoundSaid_ = true;
      LogForwarderCritical("PostResultsForwarder: " + DescribedForwarderException() +
                           ": a report the parent refuses alone stays in place, out of the "
                           "batches, and is posted again, alone, with those set aside");
    }
    return false;
  } catch (...) {
    if (!setAsideFailedSaid_) {
      setAsideFailedSaid_ = true;
      LogForwarderCritical("PostResultsForwarder: cannot set aside " + what +
                           " which the parent refused alone (" + refusal.text +
                           "): it stays in place, out of the batches, and is posted again, alone, "
                           "with those set aside: " +
                           DescribedForwarderException());
    }
    return false;
  }
  // Both messages are armed again by one success, so that the next failure or the next time the
  // bound is reached is logged.
  setAsideFailedSaid_ = false;
  setAsideBoundSaid_ = false;
  NoteSetAside(poster ? SetAsideLines::Poster(AddressNetworks::WidestOf(*poster)) : std::nullopt,
               name, copy, reports, item.Size(), refusal);
  changes_->Moved({report}, {copy});
  ForgetPiece(piece);
  return true;
}

// Registers the files under a number that is not used again. pieceFiles_ mirrors the names of the
// files in all pieces, so that a walk for fresh files passes them by; it must change together with
// pieces_. A file that is gone counts 0 bytes.
HeldApartRoad::Item PostResultsForwarder::AddPiece(std::vector<FileLocation> files) {
  Piece piece;
  for (const FileLocation& file : files) {
    pieceFiles_.insert(file.Text().StdString());
    FileItem item;
    piece.bytes += item.Find(file) ? item.Size() : 0;
  }
  piece.files = std::move(files);
  const Item item = nextItem_++;
  pieces_.emplace(item, std::move(piece));
  return item;
}

// Undoes AddPiece and does nothing for an unknown number, so it can be called twice. A batch still
// waiting to be posted for the piece goes with it; builtItem_ 0 stands for none.
void PostResultsForwarder::ForgetPiece(Item piece) {
  const auto found = pieces_.find(piece);
  if (found == pieces_.end()) {
    return;
  }
  for (const FileLocation& file : found->second.files) {
    pieceFiles_.erase(file.Text().StdString());
  }
  pieces_.erase(found);
  if (builtItem_ == piece) {
    builtItem_ = 0;
    built_.reset();
  }
}

// Bypasses PostBatch, so no record is written and the file is not deleted here.
std::optional<HeldRefusal> PostResultsForwarder::PostSetAside(const FileLocation& item,
                                                              const HTTPHeaderMap& headers) {
  if (!SetAsideBatches::IsReport(item)) {
    return ForwarderLoop::PostSetAside(item, headers);  // a batch, as it stands
  }
  // A report: in a batch of its own (in memory when the volume has no room for its file).
  BuiltBatch built;
  const std::vector<FileLocation> only{item};
  bool exhausted = true;
  Build(built, &only, exhausted);
  // Emptied because batch_ names what a taken batch deletes, and the set-aside file must not be
  // left in that list.
  batch_.clear();
  if (!built.file) {
    return PostToParent(nullptr, built.text.Text(), headers);
  }
  return PostToParent(&built.file->Location(), UText<UTF8>(), headers);
}

void PostResultsForwarder::FinishRecorded() noexcept { records_.FinishRecorded(); }

// changes_ is told after the deletions and also when one failed; the failure is handed back, not
// raised, so that the caller can first remove its records.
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

// Writes a whole archive, from Begin to End, and answers the files that are in it. With `only` it
// takes the listed files in their order, without a size limit, and `exhausted` stays true; else it
// walks the directory up to the batch limit.
std::vector<FileLocation> PostResultsForwarder::CollectFiles(
    const FileLocation& directory, ResultArchiveReceiver& archive, bool& exhausted,
    const std::vector<FileLocation>* only) {
  archive.Begin();
  std::vector<FileLocation> files;
  exhausted = true;
  // Adds the file unless it is held or gone; true when it did.
  const auto add = [&](const FileLocation& file) {
    // Held before it was moved here, so a file found unheld is one whose request ended.
    if (underWay_->IsHeld(file)) {
      return false;
    }
    try {
      AddFileSection(archive, file);
    } catch (const FileItemError&) {
      return false;  // gone before its section began: nothing of it was written
    } catch (const FileIOError& error) {
      if (Names(error, file)) {
        // Counted only when the failure names the report itself. It is raised in either case: part
        // of the section may be written already, so the archive cannot be continued.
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
  // The oldest first (names are a counter): under a small batch limit, a file waits for no
  // newer one.
  struct Candidate {
    std::string name;
    FileLocation file;
    std::uint64_t bytes = 0;
  };
  std::vector<Candidate> candidates;
  for (FileLoop loop(directory); loop.HasMore(); loop.Next()) {
    CheckForStop();
    const FileItem& item = loop.Current();
    if (!item.IsFound() || item.IsDirectory() ||
        pieceFiles_.contains(item.Location().Text().StdString())) {
      continue;
    }
    if (freshOnly_ != nullptr) {
      const ItemPosters posters = PostersOfFiles({item.Location()});
      // A file of one network is judged by that network, any other by the empty one.
      if (!freshOnly_->Admits(posters.IsOneNetwork() ? Network(posters.networks.front())
                                                     : Network(std::nullopt))) {
        continue;
      }
    }
    candidates.push_back(
        {item.Location().NameText().Text().StdString(), item.Location(), item.Size()});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  // Read once per walk, after it began.
  bool strict = false;
  const std::uint64_t limit = BatchLimit(strict);
  std::uint64_t total = 0;
  for (const Candidate& candidate : candidates) {
    CheckForStop();
    // With a limit of 100 and files of 40, 70 and 10 bytes, the loose rule takes 40 and 70 and
    // stops at 110; the strict one stops at 40, as 110 would pass the limit. The first file goes
    // in whatever its size, or it would block the directory for good.
    if (total >= limit || (strict && !files.empty() && total + candidate.bytes > limit)) {
      exhausted = false;
      break;
    }
    if (add(candidate.file)) {
      // Only what was added counts: a file that is held or gone uses up nothing of the limit.
      total += candidate.bytes;
    }
  }
  archive.End();
  return files;
}

// The smaller of the configured limit and the one learnt. `strict` is true only when the learnt
// one is smaller: with 100 configured, 80 gives 80 and strict, while 100 gives 100 and not strict.
std::uint64_t PostResultsForwarder::BatchLimit(bool& strict) {
  const std::uint64_t limit = Settings().GetResultSizeLimit();
  const std::uint64_t below = Apart().ItemByteLimit();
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

// Called while the read failure is being handled, which DescribedForwarderException describes.
// Counts failures in a row on one report, starting again when another one fails: with
// kUnreadableCycles at 3 the first two leave it in place and the third moves it to the debug
// directory.
void PostResultsForwarder::NoteUnreadable(const FileLocation& report) {
  failedOnReport_ = true;
  if (!(report == unreadable_)) {
    unreadable_ = report;
    unreadableFailures_ = 0;
  }
  if (++unreadableFailures_ < kUnreadableCycles) {
    return;
  }
  // Reset before the move, so that a report that could not be moved is tried three times again
  // before the next attempt.
  unreadable_ = FileLocation();
  unreadableFailures_ = 0;
  // Taken before the move is tried: should that fail too, the handler below describes the move's
  // failure and not the reading's.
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
