#pragma once
#include <cstdint>
#include <vector>

#include "Relay/ReportUpload/Store/PostResultsFileLocations.h"
#include "Relay/ReportUpload/Intake/PostResultsWriter.h"
#include "Relay/ReportUpload/Store/ReportKeyList.h"
#include "Shared/Portable/Vantreel/Data/DataReader.h"

class CompressedFileReader;

// Takes apart one posted body and hands every report it holds, in order, to a report writer
// (PostResultsWriter.h). The kind of a stream is told by its first 8 bytes, which are looked at
// and put back:
//   "##SE001" NUL  an encrypted report: ProcessEncryptedReport.
//   "##SC001" NUL  a compressed container: stored unchanged, flag set (forward as is).
//   "##SN001" NUL  a stored container holding a result archive: its 12-byte head is dropped (the
//                  checksum is not looked at) and the rest is an archive.
//   "PRFILE:"      a result archive (ResultArchiveReceiver.h): each section is decoded again, in
//                  order, and what a section leaves unread is skipped.
//   anything else  a plain report: stored unchanged, flag clear.
// An encrypted report is stored unchanged (flag set) when the relay has no keys. With keys it is
// opened with them (OpenEncryptedFile) and its plaintext decoded again, a compressed container
// being inflated first. When it cannot be opened (no key fits, or it is not an envelope) the
// "debug" line "Received an encrypted report that cannot be decrypted: " and the reason
// ("NoMatchingRecipient", "FormatError" or the exception's text) is written and the report is
// still stored unchanged with the flag set, for the parent, which may hold the key: the bytes the
// opening consumed are kept for that (at most 1 MiB; a longer envelope head raises FormatError).
//
// Limits: at most 32 wrappings (archive sections, containers, envelopes) around a report; the
// entry into ProcessReport one level deeper raises ReportNestingTooDeep before it reads anything,
// so a hostile body cannot exhaust the request thread's stack. Everything that decoding inflates
// in one request counts against one budget, `inflationBudget` bytes (the request's body limit,
// HTTPPlugInInterface::BodyLimit); a container that runs over it raises UntrustedByteLimitExceeded.
// Failures: NoMoreData for a stream shorter than 8 bytes, a section head cut short, a section that
// ends before its declared length or a stored container shorter than 12 bytes; FormatError for a
// section head that is not "PRFILE:"; the container reader's failures; decryption errors in the
// middle of the plaintext; the writer's failures. A report that fails is not published (its
// writer drops it); reports published before it stay.
// Ownership: owns its copy of the keys; borrows the configuration, which must outlive it.
// Threads: one request thread; it keeps no shared state.
class ReportDecoder {
 public:
  static constexpr int kMaxWrappings = 32;
  static constexpr std::size_t kMaxEnvelopeHeadBytes = 1 << 20;

  ReportDecoder(PostResultsFileLocations& configuration, ReportKeyList keys,
                std::uint64_t inflationBudget);
  ReportDecoder(const ReportDecoder&) = delete;
  ReportDecoder& operator=(const ReportDecoder&) = delete;

  // One stream of any kind, as above.
  void ProcessReport(PostResultsWriter& writer, DataReader& reader);
  // An encrypted stream ("##SE001" first).
  void ProcessEncryptedReport(PostResultsWriter& writer, DataReader& reader);
  // A result archive: sections until the reader has no data.
  void ProcessPlainArchive(PostResultsWriter& writer, DataReader& reader);

 private:
  // The whole stream into a new report of the writer.
  void StoreUnchanged(PostResultsWriter& writer, DataReader& reader, bool forwardAsIs);
  // The plaintext of a container inflated under what is left of the budget.
  void ProcessCompressed(PostResultsWriter& writer, DataReader& reader);

  PostResultsFileLocations* configuration_;
  ReportKeyList keys_;
  int depth_ = 0;
  std::uint64_t inflationBudget_;
  std::uint64_t inflated_ = 0;               // by containers already closed
  std::vector<CompressedFileReader*> open_;  // containers being read, outermost first
};
