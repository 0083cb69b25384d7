#pragma once
#include <atomic>
#include <memory>
#include <optional>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Forwarding/ReportForwarding.h"
#include "Relay/ReportUpload/Intake/ReportGroupCommitter.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"

class DataReceiver;
class WriteRoom;

// The "cgi-bin/qzenterprise/PostResults.exe" path (plug-in "PostResults", threaded): clients and
// child relays post reports, which are stored durably and forwarded to the parent by the two
// forwarders of the run's report forwarding (ReportForwarding.h).
// A request whose "content-type" is exactly "application/x-tarvok-itclient-query" (byte for byte,
// no parameters) carries fast results, every other one ordinary reports. Answers, each a text
// answer with "x-tarvok-itclient-status" ("1" with 200, else "0"), in this order:
//   500 "Local client rejected because of failure to post to parent." to the relay's own machine
//     (127.0.0.1, ::1, ::ffff:127.0.0.1, or one of the machine's addresses) while posting to the
//     parent fails on the request's road (the flag of the fast results forwarder for fast results,
//     of the report forwarder for reports, which a relay without a report parent never sets,
//     ForwarderLoop.h);
//   405 "Only HTTP POSTs are allowed." to any method but "POST";
//   413 "The request cannot be fulfilled because the maximum size for the HTTP body has been
//     reached." before any byte of the body is read, to ordinary reports that declare more than
//     BufferDirectoryMaxSize bytes, and to fast results that declare more than the query result
//     queue could ever hold (QueryResultQueue.h): by the server from the head (IsBodyTooLarge), the
//     request never reaching the plug-in, and again by the plug-in for a limit that changed since;
//   503 "Overloaded buffer directory. Try again later." to ordinary reports once one more report
//     would pass the report buffer's limits, BufferDirectoryMaxCount files or
//     BufferDirectoryMaxSize bytes (both read at every request): the buffer is the forwarding
//     buffer directory's tree, the debug directory's (the batches set aside,
//     PostResultsForwarder.h) and the plain reports of the collection directory, re-counted at
//     most every 5 s, with what every request that stores or stored since wrote counted
//     (BufferDirectoryUsage): refused unread when its declared length does not fit beside what is
//     written, nor, under contention, beside what is held with what the ledgers would take back
//     for it or what the reports of networks holding more give back as the forwarder sends them
//     (what an address posted counts as its own until the parent has it), or when not even a
//     block of its body (64 KiB, or the body when shorter) is free to hold ahead of it, once the
//     ledgers took back what they may for it and it waited up to 5 s for that room; part-way, its
//     report dropped, when what it writes beyond that block finds no room, likewise;
//     part-way, whatever it does and however fast, when under contention another address's
//     request takes it back because its address (by prefix levels) would still hold more of the
//     buffer's files or bytes than the other's (HoldLedger.h: the reports it published stay held
//     from the forwarder only until then), so that slow bodies and a crowd of one network keep no
//     more than their share from a client that sends;
//     also while the body, beside the room the volume's other writers hold, would leave the
//     collection directory's volume less free space than its margin (VolumeRoom.h), and to a body
//     whose reports and copies, asked of that room block by block as they are written, would pass
//     it (VolumeMarginReached: the report being written is dropped), that finds the volume full
//     while it is stored, or that holds more reports or inflates to more bytes than the buffer has
//     room for, and part-way to a body that stored nothing (no report's byte, no report) for
//     HoldLedger::kUsefulWindow (HoldEnded) while it keeps coming; a request that finds the buffer
//     past half its limits, or refuses for them, wakes the report forwarder (ForwarderLoop::Wake).
//     A refusal for the limits, what is written leaving no room for the request, is said once on
//     "critical", with its true cause: when not even a small report would fit (a block, 64 KiB,
//     or an eighth of BufferDirectoryMaxSize when that is less), "PostResults: the report buffer
//     is full: reports are answered 503 until it has room (it holds {n} files and {n} bytes;
//     BufferDirectoryMaxCount {n}, BufferDirectoryMaxSize {n}, dword values of
//     [HKEY_LOCAL_MACHINE\Software\Tarvok\Dazovevari Ruruvo\PostResults]); kept:
//     {ForwarderLoop::KeptBecause}"; otherwise the report's size: "PostResults: a report of {n}
//     bytes was answered 503: beside what the report buffer holds ({n} files and {n} bytes) it
//     would pass its limits (...); smaller reports are taken meanwhile, and it fits once enough of
//     them went on (kept: {...})", on a relay without a report parent "...; smaller reports are
//     taken meanwhile, and none goes on from this relay to make room for it (kept: {...})"; the
//     buffer says no line of its own for it (BufferLines.h). Each again only once the parent took a
//     batch and a report was admitted below half the limits at least kFullSaidAgainAfter after the
//     last such refusal (a flood that the forwarder drains and intake fills again is one stretch of
//     refusals, said once).
//     A body answered so part-way, whatever the cause, takes back the reports it stored: its
//     sender posts it again whole;
//   503 "Overloaded results queue. Try again later." to fast results, unread while the queue and
//     what the requests collecting hold leave too little room for the declared body, or no block
//     to hold ahead of it (as above: QueryResultQueue.h), and part-way to a body whose results
//     grow past what is left or whose request another address's took back; "Overloaded buffer
//     directory. Try again later." part-way to a body of fast results that queued and collected
//     nothing for the window;
//   503 "Server too busy" part-way to a body whose thread another address's request took back
//     (HTTPPlugIn.h); its reports are taken back as above;
//   each of these 503 answers but those for the volume part-way (the volume full, its margin
//     reached) says "Retry-After" (AddRetryAfter, FailureAnswer::retryLater): room may come;
//   200 without a body once every report of the body is stored (ReportDecoder; each report file
//     synced and renamed into place before the answer, PostResultsCollectionDirectoryWriter, the
//     reports of requests that finish together synced together by ReportGroupCommitter) or
//     queued (fast results, PostFastResultsCollectionWriter);
//   408 "Request Timeout" to a body that stopped or fell below the least rate (the server's own
//     answer, FailureAnswerTable.h);
//   500 when the body fails otherwise: with the failure's text when it is a class-name text (an
//     empty body "class NoMoreData", a bad section "class FormatError",
//     "class ReportNestingTooDeep"), else "Internal Error", so
//     that no local path or library detail reaches the client; the full text goes to the request's
//     "debug" error line ("PostResults: "). Reports stored before the failure stay; the one being
//     written is dropped. No answer when one had begun already.
// The body may make no progress for longer than the TimeoutSeconds machine value (300 s). With
// RawCarbonCopyPath (QueryRawCarbonCopyPath for fast results) set, every byte read of the body is
// also copied to the next name of that directory, kept also when the request fails.
// The report buffer and the fast results queue count a request of the relay's own machine
// (loopback, or one of the machine's own addresses) as one host of its own for their shares and
// doors, and the parent's failure refuses that machine's requests: both read from the key the
// server gave the connection at its accept (Holds/ThisMachine.h), so that it is never refused for
// the posts of a client beside it.
// The configuration, the held reports, the parent-failure flag and the report forwarder's wake are
// those of the run's report forwarding (ReportForwarding.h), which made the directories, finished
// what a stopped run recorded and started the two forwarders before the plug-in was made; the
// plug-in starts no thread of its own.
// Reports are committed with `commitFlush` (ReportGroupCommitter.h); the other way is for benches.
// Ownership: owns the committer and its answers; borrows the usage record, the report forwarding,
// the fast results queue and the volume's room, which must outlive it.
// Threads: request threads, any number.
class PostResultsPlugIn : public HTTPPlugIn {
 public:
  static constexpr UText<UTF8> kFastResultsContentType = "application/x-tarvok-itclient-query";
  // How long intake must have refused nothing for the limits before a full buffer is said again.
  static constexpr std::int64_t kFullSaidAgainAfter = 60'000'000;

  PostResultsPlugIn(BufferDirectoryUsage& forwardingUsage, ReportForwarding& forwarding,
                    QueryResultQueue& results, VolumeRoom& room,
                    CommitFlush commitFlush = kReportCommitFlush);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // The 413 rule above, from the head.
  bool IsBodyTooLarge(const HTTPRequestParameters& request) const override;

 private:
  // Decodes and stores the body, copying what it reads into `rawCopy`, and answers 200. Fast
  // results are collected within `reservation`, ordinary reports when it is null, within `room`;
  // every byte written to disk is asked of `writes` first.
  void ReceiveReport(HTTPPlugInInterface& interface, DataReceiver& rawCopy, WriteRoom& writes,
                     QueryResultQueue::Reservation* reservation,
                     BufferDirectoryUsage::Reservation* room);
  // `bodyBytes` more would pass the free space margin of the collection directory's volume, or
  // the report buffer refuses a request of `client` that declares them (`maxSize` the limit
  // already read for the request); otherwise `room` is its reservation (BufferDirectoryUsage.h),
  // which a take-back ends through the request's `end`; `stop`, the service's stop event, ends
  // its wait for room (HTTPPlugInAbortException).
  bool IsBufferDirectoryOverloaded(std::uint64_t bodyBytes, std::uint32_t maxSize,
                                   const IPAddress& client, HoldEndSignal& end, const Event* stop,
                                   std::optional<BufferDirectoryUsage::Reservation>& room);

  BufferDirectoryUsage& forwardingUsage_;
  ReportForwarding& forwarding_;
  PostResultsConfiguration& configuration_;
  QueryResultQueue& results_;
  VolumeRoom& volumeRoom_;
  ReportGroupCommitter committer_;
  // The report batches the parent had taken when the line of a full buffer was said
  // (kFullNotSaid: not said since a report was taken below half the limits after the parent took a
  // batch), so that a buffer that packing brings below half and intake fills again says it once.
  static constexpr std::uint64_t kFullNotSaid = UINT64_MAX;
  std::atomic<std::uint64_t> fullSaidAt_{kFullNotSaid};
  // The same for the line of a report refused for its size while the buffer is not full.
  std::atomic<std::uint64_t> tooLargeSaidAt_{kFullNotSaid};
  // The clock's monotonic reading at the last refusal for the limits.
  std::atomic<std::int64_t> lastFullRefusal_{0};
  // The answers to a request whose body fails (the constructor's rows).
  FailureAnswerTable receiveFailures_;
};
