#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Forwarding/ForwardedRecords.h"
#include "Relay/ReportUpload/Forwarding/ForwarderLoop.h"
#include "Relay/ReportUpload/Buffer/HeldReports.h"
#include "Relay/ReportUpload/Store/PostResultsFileLocations.h"
#include "Relay/ReportUpload/Buffer/ReportBufferChanges.h"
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
//    archives (at most ResultSizeLimit bytes of reports each, plus one report), written in the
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
// A batch the parent refuses as such (a 4xx status, or 200 without the acceptance header) is
// judged as ForwarderLoop.h says. After a first refusal the forwarder goes on with the batches of
// the files that no refused batch holds; a refused batch is posted again, its files and no other,
// once the parent has taken another (before the fresh ones), or in turn with the other refused
// batches when there is nothing else to post. Refused again after the parent took another, it is
// set aside (SetAsideBatches.h) and its files are deleted once the copy is synced: said once,
// "PostResultsForwarder: the parent refused a batch ({answer}) while it took others: set aside as
// {path}". Past the set-aside bound (said once until one is set aside again), or where the copy
// cannot be made (no room on the volume, a file error; said once until one is made), the batch
// stays in place and is posted again, at most once a cycle, after the parent takes another. While
// the parent takes no batch, every batch stays. The refused batches are known to this run only: a
// start posts their files again as any others.
// Set-aside batches are posted once more, each as it stands, when ResendDue says: one the parent
// takes is removed ("PostResultsForwarder: the parent took {path}, a batch set aside before"), one
// it refuses while it takes others stays aside (said once for each), a second refusal in a row ends
// the cycle as the road's fault. Packing, reading and encryption failures never delete a report. A
// report file that fails the cycle three times running is moved into the debug directory as
// "unreadable-<name>". A report that vanished before its section began is skipped. The batch and
// container files take the volume's room (VolumeRoom.h, the room's refusal counting as a full
// volume: step 1 builds in memory and packing waits). ResultSizeLimit 0 forwards nothing.
// Exactly once: a report answered 200 reaches the parent once, also when the relay is killed at
// any moment, since the records let the next start (FinishRecorded) delete what was packed or
// taken before the stop. A report of a body refused part-way never goes: its request holds it
// until it took it back, and the sender's retry brings it again. One window stays: a batch the
// parent took whose answer the relay did not get and mark taken (killed, or the connection lost,
// after the parent read the body) is posted again, and the parent gets its reports twice; so is a
// set-aside batch the parent took when a kill comes before its removal. A batch posted when the
// volume has no room for its record goes without one, and a kill during its deletions repeats what
// was left. A container that is committed when the sync of its directory fails stays beside its
// reports, and both go.
// Each step that takes files out of the buffer's trees (packed into a container, set aside, moved
// aside, taken by the parent) is told to `changes` in one call once done (ReportBufferChanges.h),
// so that what an address posted counts as that address's until the parent has it.
// Ownership: borrows the locations, the held reports, the set-aside batches, the volume's room, the
// buffer's changes and what ForwarderLoop borrows; they must outlive it.
// Threads: its own; the only thread that takes files out of the two directories.
class PostResultsForwarder : public ForwarderLoop {
 public:
  PostResultsForwarder(PostResultsFileLocations& locations, const HeldReports& held,
                       PostResultsForwardingSettings& settings, HTTPRequester& requester,
                       const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                       const BodySizeLimit& bodyLimit, const ForwarderBackOff& backOff,
                       SetAsideBatches& setAside, VolumeRoom& room, ReportBufferChanges& changes,
                       RandomBitsSource& randomBits = LibcryptoRandomBits());
  ~PostResultsForwarder() override;

  // Finishes what a stopped run recorded (ForwardedRecords::FinishRecorded): called before the
  // thread starts and before intake stores anything.
  void FinishRecorded() noexcept;

 protected:
  void ForwardOnce() override;
  bool IsFullBatchWaiting() const override { return fullBatchWaiting_; }
  void NoteSetAsideRemoved(const FileLocation& batch) noexcept override {
    changes_->Moved({batch}, FileLocation());
  }

 private:
  // A batch the parent refused, kept in place: its files, and Takes() when it was refused last.
  struct RefusedBatch {
    std::vector<FileLocation> files;
    std::uint64_t refusedAt = 0;
    // The cycle it was posted in last.
    std::uint64_t postedInCycle = 0;
  };
  // What became of a batch posted: taken; refused and left in place (Refusal::kTryAnother); refused
  // as a batch the parent would not take (Refusal::kSetAside), set aside or kept in place.
  enum class Posted { kTaken, kRefused, kSetAside };
  // A batch built to be posted: its file, or (none) its text.
  struct BuiltBatch {
    std::optional<TemporaryFileLocation> file;
    AutoUString<UTF8> text;
  };

  // Step 3 above; true when it packed any report. `roomless` tells whether it stopped for a full
  // volume. With `afterFailedPost`, a failure other than a full volume is logged, not raised.
  bool PackBufferedReports(bool afterFailedPost, bool& roomless);
  // Steps 1 and 2: posts batches of the forwarding buffer directory, refused ones due first, until
  // the parent takes one of fresh files, or none is left to try; raises ParentRefusesBatches when
  // the last refusal left its batch in place with nothing taken after it, and the failures of a
  // post that got no refusal. A batch whose post succeeded but whose answer never came back stays,
  // and is posted again.
  void PostBatches();
  // Builds the batch of `only` (null: of fresh files) into `built`, in its file, or in memory when
  // the volume has no room for it; an empty batch list when there is none.
  void Build(BuiltBatch& built, const std::vector<FileLocation>* only, bool& exhausted);
  // The refused batch to post next: one the parent took another since (unless it refused one
  // since), else, with `inTurn`, one not posted in this cycle yet; none.
  std::optional<std::size_t> RefusedBatchToPost(bool inTurn) const;
  // Posts the batch list as PostToParent, its files (of the forwarding buffer directory, or the
  // collection directory's `plainReports`) recorded as being sent; once the parent took it,
  // records them taken and deletes them; raises the first failing deletion once each was tried.
  // A record that cannot be written is logged (a full volume once until one is written again)
  // and the batch goes without it. A refusal is judged (NoteRefused) for the refused batch
  // `refused` (none: a batch of fresh files): the batch stays in place, or is set aside; a
  // refusal of the road raises ParentRefusesBatches; a batch of plain reports is never set aside.
  Posted PostBatch(const FileLocation* batchFile, UText<UTF8> batchText, bool plainReports,
                   std::optional<std::size_t> refused);
  // Keeps the batch list as a refused batch (`refused`, or a new one), refused now.
  void KeepRefused(std::optional<std::size_t> refused);
  void ForgetRefused(std::size_t refused);
  // The last branch of step 4.
  void ForwardUnpackedReports();
  // The batch of `directory` through the envelope into `file` or, when that is null, into `text`;
  // records its files in the batch list: those of `only`, else those no refused batch holds.
  // `exhausted` as CollectFiles.
  void BuildBatch(x509_st* certificate, const FileLocation& directory,
                  WindowsPlatform::FileWritingPath* file, DataReceiver* text,
                  const std::vector<FileLocation>* only, bool& exhausted);
  // Adds files of `directory` that are not held to the archive and returns them: those of `only`
  // (all of them), else those of no refused batch until ResultSizeLimit; `exhausted` tells whether
  // the enumeration reached the directory's end (or it did not exist).
  std::vector<FileLocation> CollectFiles(const FileLocation& directory,
                                         ResultArchiveReceiver& archive, bool& exhausted,
                                         const std::vector<FileLocation>* only = nullptr);
  // Posts the batch, its file or (null file) its text, to ParentURL; raises UnexpectedHTTPResponse,
  // curl::Error, HTTPAnswerTooLarge, ParentRejectedBatch, ParentURLNamesThisRelay or
  // ReportParentURLNotSet when the parent did not take it.
  void PostToParent(const FileLocation* batchFile, UText<UTF8> batchText);
  // Within the handler of the refusal of the batch list's post: sets the batch aside as
  // SetAsideBatches.h says, then deletes its files; true when it did. Never raises; where the
  // copy cannot be made, the batch stays and the reason is said once.
  bool SetAside(const FileLocation* batchFile, UText<UTF8> batchText);
  void RemoveRecord(const std::optional<FileLocation>& record) noexcept;
  // Deletes the files (each failure logged, the first answered once every file was tried) and
  // tells the buffer's changes that they left the buffer, for `into` (none: the parent has them).
  std::exception_ptr TakeOut(const std::vector<FileLocation>& files, const FileLocation& into);
  // Within the handler of a failure naming `report`: counts the cycle as failed on it; the third
  // cycle in a row moves it aside.
  void NoteUnreadable(const FileLocation& report);

  PostResultsFileLocations* locations_;
  const HeldReports* held_;
  SetAsideBatches* setAside_;
  VolumeRoom* room_;
  ReportBufferChanges* changes_;
  ForwardedRecords records_;
  // The files of the batch being built or posted, in the order they were added.
  std::vector<FileLocation> batch_;
  // The batches refused and kept in place, oldest refusal first, and the paths of their files.
  std::deque<RefusedBatch> refused_;
  std::set<std::string> refusedFiles_;
  // The report that the last failed cycles failed on, and how many cycles in a row.
  FileLocation unreadable_;
  // The cycles begun.
  std::uint64_t cycle_ = 0;
  unsigned unreadableFailures_ = 0;
  // This cycle failed on a report file.
  bool failedOnReport_ = false;
  // A set-aside copy failed, or the bound was reached, and said so; cleared once one is made.
  bool setAsideWaitsForRoom_ = false;
  bool setAsideBoundSaid_ = false;
  // Packing stopped for a full volume and said so; cleared once it packs again.
  bool packingWaitsForRoom_ = false;
  // A batch went without a record for a full volume and said so; cleared once one is recorded.
  bool recordsWaitForRoom_ = false;
  // The last batch the parent took in this cycle was cut at ResultSizeLimit.
  bool fullBatchWaiting_ = false;
};
