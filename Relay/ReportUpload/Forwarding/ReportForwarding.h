#pragma once
#include "Relay/ReportUpload/Buffer/HeldReports.h"
#include "Relay/ReportUpload/Buffer/KeptFastResults.h"
#include "Relay/ReportUpload/Forwarding/PostFastResultsForwarder.h"
#include "Relay/ReportUpload/Forwarding/PostResultsForwarder.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/ReportUpload/Store/PostResultsConfiguration.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"

class HTTPRequester;
class QueryResultQueue;
class ReportBufferChanges;
class ReportSettings;
class VolumeRoom;

// What report intake and the two forwarders share, and the forwarders' threads: the run makes one
// before its server starts and hands it to the post-results plug-in (PostResultsPlugIn.h).
// Construction, in order: the configuration (PostResultsConfiguration.h, its keys and the
// masthead's certificate); the collection, fast buffer, temporary, forwarding buffer and forwarded
// directories and the carbon copy directories that are set (one level each); the temporary
// directory emptied (no file there is anyone's any more); what the report forwarder of a stopped
// run recorded finished (PostResultsForwarder::FinishRecorded), so that no name a record holds is
// taken again first; then the report forwarder ("PostResultsFwd") and the fast results forwarder
// ("FastResultsFwd") started, the fast results a clean stop kept read back into the queue before it
// (KeptFastResults.h). Any failure but the forwarder's own (logged) raises, and leaves no thread
// running.
// Destruction sets the forwarders' own stop event, joins the fast results forwarder, puts what it
// holds back in the queue, joins the report forwarder, and keeps what the queue holds for the next
// start (KeptFastResults.h): a clean stop, or a run that ends by a failure, drops no fast result
// answered 200. A post under way ends through the requester's interruptor (the service's
// stop): the forwarders' event is their own, so that a run that ends by a failure is not taken for
// a requested stop.
// Ownership: owns the configuration, the reports held by requests under way, the two
// parent-failure flags, the batches set aside (SetAsideBatches.h), the parent's pace that both
// forwarders share (ParentPace.h), the forwarders, their stop event
// and their threads; borrows the report settings, the masthead's certificate source, the requester,
// the fast results queue, the body size limit that sizes the batches (ForwarderLoop.h), the retry
// schedule they share with the upload manager (ForwarderBackOff.h) and the volume's room that the
// report forwarder's files and the batches set aside take, and the report buffer's changes, told
// of what the report forwarder makes and removes (BufferDirectoryUsage.h), which must outlive it.
// Threads: made and destroyed on one thread; the two forwarder threads, and any request thread
// through the operations below. Each forwarder has a parent-failure flag of its own.
class ReportForwarding {
 public:
  ReportForwarding(ReportSettings& options, ReportCertificateSource& masthead,
                   HTTPRequester& requester, QueryResultQueue& results,
                   const BodySizeLimit& bodyLimit, const ForwarderBackOff& backOff,
                   VolumeRoom& room, ReportBufferChanges& changes);
  ~ReportForwarding();
  ReportForwarding(const ReportForwarding&) = delete;
  ReportForwarding& operator=(const ReportForwarding&) = delete;

  PostResultsConfiguration& Configuration() noexcept { return configuration_; }
  // The reports that requests under way published, which the report forwarder passes over.
  HeldReports& Held() noexcept { return held_; }
  // The last cycle of the road's forwarder (of fast results, or of reports) failed to post to the
  // parent; the other road's state plays no part.
  bool IsParentFailing(bool fastResults) {
    return fastResults ? *fastResultsFailed_.Lock() : *reportsFailed_.Lock();
  }
  // Asks the report forwarder for its next cycle now (ForwarderLoop::Wake).
  void WakeReportForwarder() { forwarder_.Wake(); }
  // Why the report buffer's reports have not gone on (ForwarderLoop::KeptBecause).
  std::string ReportsKeptBecause() { return forwarder_.KeptBecause(); }
  // The report batches the parent took since the start.
  std::uint64_t ReportBatchesTaken() const noexcept { return forwarder_.BatchesTaken(); }

 private:
  PostResultsConfiguration configuration_;
  // Made before the forwarder, which borrows it, and gone after it.
  HeldReports held_;
  MutexGuarded<bool> reportsFailed_{false};
  MutexGuarded<bool> fastResultsFailed_{false};
  SetAsideBatches setAside_;
  // The parent's pace, one for both forwarders.
  ParentPace pace_;
  Event stop_;
  PostResultsForwarder forwarder_;
  PostFastResultsForwarder fastForwarder_;
  QueryResultQueue* results_;
  Thread forwarderThread_;
  Thread fastForwarderThread_;
};
