#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Relay/ReportUpload/ForwardedRecords.h"
#include "Relay/ReportUpload/ForwarderLoop.h"
#include "Relay/ReportUpload/HeldReports.h"
#include "Relay/ReportUpload/PostResultsFileLocations.h"
#include "Relay/ReportUpload/ReportBufferChanges.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class DataReceiver;
class ResultArchiveReceiver;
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
//    batch's time at the least rate);
//    when the volume has no room for that file (DiskFullError), the batch is built in memory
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
// A batch the parent did not take stays for a later cycle, however long the parent fails
// (ForwarderLoop.h), with one exception: past the give-up interval, a batch that the parent refused
// as such (a 4xx status, or 200 without the acceptance header) is set aside: copied, as posted,
// into the debug directory under a name of its own ("http<status>-NN", "http200-NN" for a rejected
// one, NN counting on from 01 past any name there; never replacing), the copy asked of the volume's
// room (VolumeRoom.h) and synced with its directory before the batch's files are deleted, and said
// once with its name. The debug directory counts against the report buffer's limits (intake walks
// it), so copies that pile up make intake answer 503 rather than fill the volume. Where the copy
// cannot be made (no room, a file error; said once until one is made), the batch stays in place and
// the forwarder backs off. Packing, reading and encryption failures never delete a report. A report
// file that fails the cycle three times running is moved into the debug directory as
// "unreadable-<name>". A report that vanished before its section began is skipped.
// ResultSizeLimit 0 forwards nothing.
// Exactly once: a report answered 200 reaches the parent once, also when the relay is killed at
// any moment, since the records let the next start (FinishRecorded) delete what was packed or
// taken before the stop. A report of a body refused part-way never goes: its request holds it
// until it took it back, and the sender's retry brings it again. One window stays: a batch the
// parent took whose answer the relay did not get and mark taken (killed, or the connection lost,
// after the parent read the body) is posted again, and the parent gets its reports twice. A batch
// posted when the volume has no room for its record goes without one, and a kill during its
// deletions repeats what was left. A container that is committed when the sync of its directory
// fails stays beside its reports, and both go.
// Each file it makes in the buffer's trees out of others (a container, a set-aside copy, a report
// moved aside) and each file it removes from them is told to `changes` (ReportBufferChanges.h), so
// that what an address posted counts as that address's until the parent has it.
// Ownership: borrows the locations, the held reports, the volume's room, the buffer's changes and
// what ForwarderLoop borrows; they must outlive it.
// Threads: its own; the only thread that takes files out of the two directories.
class PostResultsForwarder : public ForwarderLoop {
 public:
  PostResultsForwarder(PostResultsFileLocations& locations, const HeldReports& held,
                       PostResultsForwardingSettings& settings, HTTPRequester& requester,
                       const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                       const BodySizeLimit& bodyLimit, VolumeRoom& room,
                       ReportBufferChanges& changes,
                       RandomBitsSource& randomBits = LibcryptoRandomBits());
  ~PostResultsForwarder() override;

  // Finishes what a stopped run recorded (ForwardedRecords::FinishRecorded): called before the
  // thread starts and before intake stores anything.
  void FinishRecorded() noexcept;

 protected:
  void ForwardOnce() override;
  bool HasSetAsideBatch() const override { return setAside_; }
  bool IsFullBatchWaiting() const override { return fullBatchWaiting_; }

 private:
  // The next number of a debug copy's name: "01", "02", ... "99", "100", ...
  std::string NextDebugNumber();
  // Step 3 above; true when it packed any report. `roomless` tells whether it stopped for a full
  // volume. With `afterFailedPost`, a failure other than a full volume is logged, not raised.
  bool PackBufferedReports(bool afterFailedPost, bool& roomless);
  // Steps 1 and 2; raises when the post failed or was rejected. A batch whose post succeeded but
  // whose answer never came back stays, and is posted again.
  void ForwardBufferedResults();
  // Posts the batch list as PostToParent, its files (of the forwarding buffer directory, or the
  // collection directory's `plainReports`) recorded as being sent; once the parent took it,
  // records them taken and deletes them; raises the first failing deletion once each was tried.
  // A record that cannot be written is logged (a full volume once until one is written again)
  // and the batch goes without it. A refusal past the give-up interval sets the batch aside before
  // the post's failure is raised.
  void PostBatch(const FileLocation* batchFile, UText<UTF8> batchText, bool plainReports);
  // The last branch of step 4.
  void ForwardUnpackedReports();
  // The batch of `directory` through the envelope into `file` or, when that is null, into `text`;
  // records its files in the batch list. `exhausted` as CollectFiles.
  void BuildBatch(x509_st* certificate, const FileLocation& directory,
                  WindowsPlatform::FileWritingPath* file, DataReceiver* text, bool& exhausted);
  // Adds files of `directory` that are not held to the archive until ResultSizeLimit and returns
  // them; `exhausted` tells whether the enumeration reached the directory's end (or it did not
  // exist).
  std::vector<FileLocation> CollectFiles(const FileLocation& directory,
                                         ResultArchiveReceiver& archive, bool& exhausted);
  // Posts the batch, its file or (null file) its text, to ParentURL; raises UnexpectedHTTPResponse,
  // curl::Error, HTTPAnswerTooLarge, ParentRejectedBatch, ParentURLNamesThisRelay or
  // ReportParentURLNotSet when the parent did not take it.
  void PostToParent(const FileLocation* batchFile, UText<UTF8> batchText);
  // Within the handler of the refusal of the batch list's post: sets the batch aside as `kind`-NN
  // (above), then deletes its files and notes it for HasSetAsideBatch. Never raises; where the
  // copy cannot be made, the batch stays and the failure is logged.
  void SetAside(const FileLocation* batchFile, UText<UTF8> batchText, const std::string& kind);
  // The set-aside copy of the batch: written in the temporary directory, synced, moved into the
  // debug directory under the next free `kind`-NN name and that directory synced; its location.
  // Raises the room's refusal (VolumeMarginReached) and the file errors.
  FileLocation WriteSetAsideCopy(const FileLocation* batchFile, UText<UTF8> batchText,
                                 const std::string& kind);
  void RemoveRecord(const std::optional<FileLocation>& record) noexcept;
  // Within the handler of a failure naming `report`: counts the cycle as failed on it; the third
  // cycle in a row moves it aside.
  void NoteUnreadable(const FileLocation& report);

  PostResultsFileLocations* locations_;
  const HeldReports* held_;
  VolumeRoom* room_;
  ReportBufferChanges* changes_;
  ForwardedRecords records_;
  // The files of the batch being built or posted, in the order they were added.
  std::vector<FileLocation> batch_;
  // The report that the last failed cycles failed on, and how many cycles in a row.
  FileLocation unreadable_;
  // The last number given to a debug copy (0: none yet). The forwarder's thread only.
  std::uint64_t debugCounter_ = 0;
  unsigned unreadableFailures_ = 0;
  // This cycle failed on a report file.
  bool failedOnReport_ = false;
  // This cycle set aside a batch the parent refused.
  bool setAside_ = false;
  // A set-aside copy failed and said so; cleared once one is made.
  bool setAsideWaitsForRoom_ = false;
  // Packing stopped for a full volume and said so; cleared once it packs again.
  bool packingWaitsForRoom_ = false;
  // A batch went without a record for a full volume and said so; cleared once one is recorded.
  bool recordsWaitForRoom_ = false;
  // The last batch the parent took in this cycle was cut at ResultSizeLimit.
  bool fullBatchWaiting_ = false;
};
