#pragma once
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Relay/ReportUpload/Buffer/HeldReports.h"
#include "Relay/ReportUpload/Buffer/ReportBufferChanges.h"
#include "Relay/ReportUpload/Forwarding/ForwardedRecords.h"
#include "Relay/ReportUpload/Forwarding/ForwarderLoop.h"
#include "Relay/ReportUpload/Store/PostResultsFileLocations.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class DataReceiver;
class ResultArchiveReceiver;
class SetAsideBatches;
class VolumeRoom;
struct x509_st;
namespace WindowsPlatform {
class FileWritingPath;
}

// The report forwarder, a thread body ("PostResultsFwd") that the run's report forwarding
// (ReportForwarding.h) runs on a Thread of its own and joins after setting the stop event. Each
// cycle:
// 1. builds one batch of files of the forwarding buffer directory (at most ResultSizeLimit bytes,
//    plus one file) as a result archive in "##SE001" for the masthead's encryption certificate,
//    or in "##SN001" without one, in the temporary directory, and posts it to ParentRelayURL
//    within the deadline of an exchange a loop waits for (ExchangeOptions: a minute and the
//    batch's time at the least rate); after a refusal, another one (below);
//    when the volume has no room for that file (DiskFullError, or the volume's room refusing it,
//    VolumeMarginReached), the batch is built in memory
//    instead, within the body size limit (ForwarderLoop.h), so that a full volume never stops
//    forwarding;
// 2. deletes the batch's files once the parent accepted it (200 with "x-tarvok-itclient-status:
//    1"); they are recorded as being sent before the post and as taken before the first goes
//    (ForwardedRecords.h); otherwise they stay for a later cycle;
// 3. packs the plain reports of the collection directory into "##SC001" containers of result
//    archives, each of one network's reports (as the buffer's changes tell their posters, so
//    that a refusal of one is never about another's: PlainReportsByNetwork) and of at most
//    ResultSizeLimit bytes of reports, plus one report, written in the
//    temporary directory and committed into the forwarding buffer directory under its next name,
//    its reports recorded before; that directory is synced before any packed report is deleted.
//    Packing goes on while posts fail, so that the report buffer's limits keep holding intake
//    back; when the volume has no room for a container or its record, packing stops for the cycle
//    (logged once until it packs again) and the reports stay whole in the collection directory;
// 4. when step 1 succeeded: if step 3 packed anything, steps 1 and 2 again for what it packed;
//    if it packed nothing for want of room, one container of plain reports is packed in memory
//    and posted as a batch of its own, and the reports are deleted once the parent took it.
// When the last batch the parent took in a cycle was cut at ResultSizeLimit with files still
// waiting, the next cycle follows at once (IsFullBatchWaiting); otherwise after ResultTimeLimit.
// Steps 1, 3 and 4 pass over the files of requests under way (HeldReports.h); they go in the first
// cycle after their request ended.
// A failure of step 1 fails the cycle after step 3 has run; a failure of step 3 fails it when
// step 1 did not fail, and is logged otherwise.
// A batch whose content the parent refuses (400, 413, 415, 422, or an answer without the
// acceptance header: ForwarderLoop.h) is held apart and judged as HeldApartItems.h says, by what
// the parent took and by whose reports it holds (ReportBufferChanges::PostersOf): fresh batches go
// first in each cycle, then what is held apart. A refused batch of several files is parted, one
// part per network of their posters while it holds several, else halved by its files' bytes, and
// a batch of one container of several reports (a "##SC001" container of a result archive, packed
// here or by a child relay) is repacked into two containers of halves of its reports (both written
// and committed before the one they replace is deleted, ForwardedRecords.h); each refused part is
// parted again, until the refused report stands alone: one container of one report, or a file that
// is no container of an archive (an encrypted report kept for the parent). A container that cannot
// be repacked for want of room stays held and is parted once the volume has room. A report refused
// alone is posted again, alone, in the cycle after the parent took another batch; refused then, it
// is set aside (SetAsideBatches::PutReport, moved into the debug directory under "http<status>-<its
// name>"), said with the others of its network (SetAsideLines.h). Past the set-aside bound (said
// once until one is set aside again), or where the move fails (said once until one is made), the
// report stays in place, out of the batches, and is posted again, alone, with the items set aside
// (ForwarderLoop.h). The pieces are known to this run only: a start posts their files again as any
// others. A 413 is about size: the parent's body limit lies below the batch it refused. Batches and
// containers are then built below the smallest size refused so (less room for the envelope), and a
// container above it is repacked into halves before it is posted, until the learnt limit is tried
// larger again (HeldApartItems.h); a report alone refused with 413 is set aside with a line naming
// both limits. Set-aside reports are posted again, each in a batch of its own (and older set-aside
// batches as they stand), as ForwarderLoop.h says. A request to slow down keeps the batch's files
// among the fresh ones: the next batch holds them and what came since. Packing, reading and
// encryption failures never delete a report. A report file that fails the cycle three times running
// is moved into the debug directory as "unreadable-<name>". A report that vanished before its
// section began is skipped. The batch and container files take the volume's room (VolumeRoom.h, the
// room's refusal counting as a full volume: step 1 builds in memory and packing waits).
// ResultSizeLimit 0 forwards nothing. Exactly once: a report answered 200 reaches the parent once,
// also when the relay is killed at any moment, since the records let the next start
// (FinishRecorded) delete what was packed or taken before the stop. A report of a body refused
// part-way never goes: its request holds it until it took it back, and the sender's retry brings it
// again. One window stays: a batch the parent took whose answer the relay did not get and mark
// taken (killed, or the connection lost, after the parent read the body) is posted again, and the
// parent gets its reports twice; so is a set-aside report the parent took when a kill comes before
// its removal. A batch posted when the volume has no room for its record goes without one, and a
// kill during its deletions repeats what was left. A container that is committed when the sync of
// its directory fails stays beside its reports, and both go. Each step that takes files out of the
// buffer's trees (packed into a container, set aside, moved aside, taken by the parent) is told to
// `changes` in one call once done (ReportBufferChanges.h), so that what an address posted counts as
// that address's until the parent has it. Ownership: borrows the locations, the reports of requests
// under way, the set-aside batches, the volume's room, the buffer's changes and what ForwarderLoop
// borrows; they must outlive it. Threads: its own; the only thread that takes files out of the two
// directories.
class PostResultsForwarder : public ForwarderLoop, private HeldApartRoad {
 public:
  // The most one walk of the collection directory packs: containers' worth, and files.
  static constexpr std::uint64_t kPackedByNetworkRound = 16;
  static constexpr std::size_t kPackedByNetworkFiles = 4096;

  PostResultsForwarder(PostResultsFileLocations& locations, const HeldReports& underWay,
                       PostResultsForwardingSettings& settings, HTTPRequester& requester,
                       const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                       const BodySizeLimit& bodyLimit, const ForwarderBackOff& backOff,
                       ParentPace& pace, SetAsideBatches& setAside, VolumeRoom& room,
                       ReportBufferChanges& changes,
                       RandomBitsSource& randomBits = LibcryptoRandomBits());
  ~PostResultsForwarder() override;

  // Finishes what a stopped run recorded (ForwardedRecords::FinishRecorded): called before the
  // thread starts and before intake stores anything.
  void FinishRecorded() noexcept;

 protected:
  void ForwardOnce() override;
  bool IsFullBatchWaiting() const override { return fullBatchWaiting_; }
  std::optional<HeldRefusal> PostSetAside(const FileLocation& item,
                                          const HTTPHeaderMap& headers) override;
  void NoteSetAsideRemoved(const FileLocation& item) noexcept override {
    changes_->Moved({item}, {});
  }

 private:
  // Files of the forwarding buffer directory posted in one batch: fresh, or held apart.
  struct Piece {
    std::vector<FileLocation> files;
    // The bytes of its body as last built (of its files before).
    std::uint64_t bytes = 0;
    // The batch of fresh files reached the directory's end.
    bool exhausted = true;
  };
  // A batch built to be posted: its file, or (none) its text.
  struct BuiltBatch {
    std::optional<TemporaryFileLocation> file;
    AutoUString<UTF8> text;
    std::uint64_t Bytes() const;
  };

  // Step 3 above; true when it packed any report. `roomless` tells whether it stopped for a full
  // volume. With `afterFailedPost`, a failure other than a full volume is logged, not raised.
  bool PackBufferedReports(bool afterFailedPost, bool& roomless);
  // The plain reports of the collection directory that no request holds, by network of their
  // poster (ReportBufferChanges::PosterOf; nobody's as one), each network's in containers of at
  // most ResultSizeLimit bytes of reports, plus one (none but the first past a limit the parent
  // taught), from one walk of at most kPackedByNetworkRound times that limit or
  // kPackedByNetworkFiles files; `exhausted` tells whether the walk reached the directory's end.
  std::vector<std::vector<FileLocation>> PlainReportsByNetwork(const FileLocation& collection,
                                                               bool& exhausted);
  // Steps 1 and 2: the items held apart and fresh batches, as HeldApartItems posts them.
  void PostBatches();
  // The road of HeldApartItems.
  std::optional<Item> BuildFresh(const Fresh& which, std::uint64_t byteLimit) override;
  std::optional<HeldRefusal> Post(Item item) override;
  std::uint64_t Bytes(Item item) override { return pieces_.at(item).bytes; }
  ItemPosters PostersOf(Item item) override;
  // Whose the files are, as the buffer's changes tell.
  ItemPosters PostersOfFiles(const std::vector<FileLocation>& files);
  Halves Halve(Item item, const std::set<Network>& together) override;
  bool Release(Item item, Return why) override;
  bool SetAside(Item item, const HeldRefusal& refusal) override;
  // Builds the batch of `only` (null: of fresh files) into `built`, in its file, or in memory when
  // the volume has no room for it; an empty batch list when there is none.
  void Build(BuiltBatch& built, const std::vector<FileLocation>* only, bool& exhausted);
  // Posts the batch list as PostToParent, its files (of the forwarding buffer directory, or the
  // collection directory's `plainReports`) recorded as being sent; once the parent took it,
  // records them taken and deletes them; raises the first failing deletion once each was tried.
  // A record that cannot be written is logged (a full volume once until one is written again)
  // and the batch goes without it. A refusal is answered; other failures are raised.
  std::optional<HeldRefusal> PostBatch(const FileLocation* batchFile, UText<UTF8> batchText,
                                       bool plainReports);
  // Repacks the container into two of halves of its reports, committed before it is deleted;
  // their locations, none when it holds fewer than two or cannot be read as an archive of
  // reports, or the repacking failed (logged); `roomless` tells a failure for want of room.
  std::vector<FileLocation> Repack(const FileLocation& container, bool& roomless);
  Item AddPiece(std::vector<FileLocation> files);
  void ForgetPiece(Item piece);
  // The last branch of step 4.
  void ForwardUnpackedReports();
  // The batch of `directory` through the envelope into `file` or, when that is null, into `text`;
  // records its files in the batch list: those of `only`, else those no piece holds.
  // `exhausted` as CollectFiles.
  void BuildBatch(x509_st* certificate, const FileLocation& directory,
                  WindowsPlatform::FileWritingPath* file, DataReceiver* text,
                  const std::vector<FileLocation>* only, bool& exhausted);
  // Adds files that are not held to the archive and returns them: those of `only` that are there
  // (all of them), else those of `directory` that no piece holds, until the batch limit
  // (BatchLimit); `exhausted` tells whether the enumeration reached the directory's end (or it did
  // not exist).
  std::vector<FileLocation> CollectFiles(const FileLocation& directory,
                                         ResultArchiveReceiver& archive, bool& exhausted,
                                         const std::vector<FileLocation>* only = nullptr);
  // The bytes of files a batch or container takes: ResultSizeLimit as the settings say, the last
  // file passing it; below the parent's body limit as this run knows it, no file passing it but
  // the first.
  std::uint64_t BatchLimit(bool& strict);
  void RemoveRecord(const std::optional<FileLocation>& record) noexcept;
  // Deletes the files (each failure logged, the first answered once every file was tried) and
  // tells the buffer's changes that they left the buffer, for `into` (none: the parent has them).
  std::exception_ptr TakeOut(const std::vector<FileLocation>& files,
                             const std::vector<FileLocation>& into);
  // Within the handler of a failure naming `report`: counts the cycle as failed on it; the third
  // cycle in a row moves it aside.
  void NoteUnreadable(const FileLocation& report);

  PostResultsFileLocations* locations_;
  // The reports of requests under way, which the batches pass over.
  const HeldReports* underWay_;
  SetAsideBatches* setAside_;
  VolumeRoom* room_;
  ReportBufferChanges* changes_;
  ForwardedRecords records_;
  // The files of the batch being built or posted, in the order they were added.
  std::vector<FileLocation> batch_;
  // The pieces, fresh or held apart, by item, and the paths of their files.
  std::map<Item, Piece> pieces_;
  std::set<std::string> pieceFiles_;
  // While a fresh batch is built: the networks whose files it may hold.
  const Fresh* freshOnly_ = nullptr;
  Item nextItem_ = 1;
  // The fresh batch built last, until it is posted.
  Item builtItem_ = 0;
  std::unique_ptr<BuiltBatch> built_;
  // The report that the last failed cycles failed on, and how many cycles in a row.
  FileLocation unreadable_;
  unsigned unreadableFailures_ = 0;
  // This cycle failed on a report file.
  bool failedOnReport_ = false;
  // A report could not be set aside, or the bound was reached, and said so; cleared once one is.
  bool setAsideFailedSaid_ = false;
  bool setAsideBoundSaid_ = false;
  // A container could not be repacked and said so; cleared once one is.
  bool repackFailedSaid_ = false;
  // Packing stopped for a full volume and said so; cleared once it packs again.
  bool packingWaitsForRoom_ = false;
  // A batch went without a record for a full volume and said so; cleared once one is recorded.
  bool recordsWaitForRoom_ = false;
  // The last batch the parent took in this cycle was cut at ResultSizeLimit.
  bool fullBatchWaiting_ = false;
};
