#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Relay/ReportUpload/ForwardedRecords.h"
#include "Relay/ReportUpload/ForwarderLoop.h"
#include "Relay/ReportUpload/HeldReports.h"
#include "Relay/ReportUpload/PostResultsFileLocations.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class DataReceiver;
class ResultArchiveReceiver;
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
// Past the give-up interval, a batch whose post fails (503 excepted) is copied into the debug
// directory ("http<status>-NN", "curl<code>-NN", "http200-NN" for a rejected one) and deleted.
// Packing, reading and encryption failures never delete a report. A report file that fails the
// cycle three times running is moved into the debug directory as "unreadable-<name>". A report
// that vanished before its section began is skipped. ResultSizeLimit 0 forwards nothing.
// Exactly once: a report answered 200 reaches the parent once, also when the relay is killed at
// any moment, since the records let the next start (FinishRecorded) delete what was packed or
// taken before the stop. A report of a body refused part-way never goes: its request holds it
// until it took it back, and the sender's retry brings it again. One window stays: a batch the
// parent took whose answer the relay did not get and mark taken (killed, or the connection lost,
// after the parent read the body) is posted again, and the parent gets its reports twice. A batch
// posted when the volume has no room for its record goes without one, and a kill during its
// deletions repeats what was left. A container that is committed when the sync of its directory
// fails stays beside its reports, and both go.
// Ownership: borrows the locations, the held reports and what ForwarderLoop borrows; they must
// outlive it.
// Threads: its own; the only thread that takes files out of the two directories.
class PostResultsForwarder : public ForwarderLoop {
 public:
  PostResultsForwarder(PostResultsFileLocations& locations, const HeldReports& held,
                       PostResultsForwardingSettings& settings, HTTPRequester& requester,
                       const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                       const BodySizeLimit& bodyLimit,
                       RandomBitsSource& randomBits = LibcryptoRandomBits());
  ~PostResultsForwarder() override;

  // Finishes what a stopped run recorded (ForwardedRecords::FinishRecorded): called before the
  // thread starts and before intake stores anything.
  void FinishRecorded() noexcept;

 protected:
  void ForwardOnce() override;
  void DiscardBatch() override;
  bool IsFullBatchWaiting() const override { return fullBatchWaiting_; }

 private:
  // The next number of a debug copy's name: "01" to "10", then "01" again.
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
  // and the batch goes without it.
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
  // Posts the batch, its file or (null file) its text; raises UnexpectedHTTPResponse, curl::Error,
  // HTTPAnswerTooLarge or ParentRejectedBatch when the parent did not take it, after a debug copy
  // when giving up.
  void PostToParent(const FileLocation* batchFile, UText<UTF8> batchText);
  // Copies the batch into the debug directory under `name`, never replacing. Never raises; a
  // failure is logged.
  void CopyToDebugDirectory(const FileLocation* batchFile, UText<UTF8> batchText,
                            const std::string& name);
  // Within the handler of a failure naming `report`: counts the cycle as failed on it; the third
  // cycle in a row moves it aside.
  void NoteUnreadable(const FileLocation& report);

  PostResultsFileLocations* locations_;
  const HeldReports* held_;
  ForwardedRecords records_;
  // The files of the batch being built or posted, in the order they were added.
  std::vector<FileLocation> batch_;
  // The report that the last failed cycles failed on, and how many cycles in a row.
  FileLocation unreadable_;
  // The last number given to a debug copy (0: none yet). The forwarder's thread only.
  unsigned debugCounter_ = 0;
  unsigned unreadableFailures_ = 0;
  // This cycle failed on a report file.
  bool failedOnReport_ = false;
  // The batch list is a batch whose post is under way or failed.
  bool posted_ = false;
  // Packing stopped for a full volume and said so; cleared once it packs again.
  bool packingWaitsForRoom_ = false;
  // A batch went without a record for a full volume and said so; cleared once one is recorded.
  bool recordsWaitForRoom_ = false;
  // The last batch the parent took in this cycle was cut at ResultSizeLimit.
  bool fullBatchWaiting_ = false;
};
