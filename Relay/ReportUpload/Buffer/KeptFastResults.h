#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The fast results a clean stop keeps for the next start, so that a result answered 200 that the
// parent has not taken survives a stop (a crash still drops what is in memory): what the queue
// holds when the run's report forwarding ends (the forwarder's batches put back first) is written
// into one file only the relay's account reads, "kept-fast-results" in the fast buffer directory
// (mode 0600, written whole beside it and then renamed into place), within ResultsMemoryLimit, as
// the queue itself is; the next start reads it back into the queue before the fast results
// forwarder begins, each result counted as its poster's again, having first removed it (or, when
// it could not be read whole, renamed it aside as kUnreadFileName, replacing an older one), so
// that nothing of it is queued twice, whatever its tail; a file it cannot remove or rename is not
// queued and stays for the next start.
// The file: "##KQ001\n", then one record per result in queue order: its kind (one byte, 0 or 1),
// the length of its poster's mark (one byte, 0 for nobody's) and the mark (PosterNameMark.h's
// "--0a000001"), the length of its text (8 bytes, big-endian) and the text.
// Reading takes the file as outside input: it reads at most kMostFileBytes, stops at the first
// record that is cut short or malformed (a kind above 1, a mark that is no poster's, a length past
// what is left, a text of no bytes: intake queues no empty result), and keeps at most `limit` bytes of weight (QueryResultEntry::Weight), the rest
// counted as dropped; what it read before a fault is kept.
// Lines, on "critical" ({n} fast results: "1 fast result", "3 fast results"): "Fast results
// queue: kept {n} fast results the parent had not taken in {path}: they are posted after the next
// start", "Fast results queue: {n} fast results kept at the last stop are queued again for the
// parent", and when the file was not read whole "Fast results queue: {path}, the fast results kept
// at the last stop, could not be read past {n} fast results ({why}): the rest is dropped, and the
// file kept as {aside}", or written at all "Fast results queue: could not keep {n} fast results
// at the stop ({why}): they are dropped".
// Threads: plain functions; Keep and Restore use the queue, which guards itself.
class KeptFastResults {
 public:
  static constexpr char kFileName[] = "kept-fast-results";
  // A kept file that could not be read whole, once what it gave was queued.
  static constexpr char kUnreadFileName[] = "kept-fast-results-unread";
  static constexpr std::string_view kMagic{"##KQ001\n"};
  // The most of the file that is read: the largest ResultsMemoryLimit (4095 MB) and its records'
  // heads.
  static constexpr std::uint64_t kMostFileBytes = (4095ull << 20) + (64ull << 20);

  // What a file's bytes hold.
  struct Parsed {
    QueryResultQueue::Entries entries;
    // Read to its end without a fault; the results past `limit`, dropped.
    bool whole = true;
    std::string fault;
    std::uint64_t dropped = 0;
  };
  static std::string Format(const QueryResultQueue::Entries& entries);
  static Parsed Parse(std::string_view bytes, std::uint64_t limit);

  // Takes every result out of the queue and writes them into `directory`'s file (replacing it);
  // the number kept. A failure is said and drops them, as a crash would.
  static std::uint64_t Keep(QueryResultQueue& queue, const FileLocation& directory) noexcept;
  // Reads `directory`'s file, when there is one, into the queue within ResultsMemoryLimit, and
  // removes it; the number queued. Failures are said, never raised.
  static std::uint64_t Restore(QueryResultQueue& queue, const FileLocation& directory) noexcept;
};
