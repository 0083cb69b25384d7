#pragma once
#include <cstdint>
#include <optional>

#include "Relay/ReportUpload/AddressShares.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Stopwatch.h"

// The usage of a buffer directory tree: its file count, byte total and count of partial files
// (names starting with "_"), re-counted at most once every kRescanInterval, and whether it is over
// its limits. The counts are 0 until the first IsOverLimit, which always walks. A partial upload
// counts at the total it declared (PartialUploadName.h) when its file is smaller and was written
// within the last kPartialHoldInterval (by the clock's wall time), else at its size, so that an
// upload begun and left keeps no room from others for longer than that (its sender, resuming it,
// is let in again by TryAdmit); and the totals of the uploads that TryAdmit let begin since the
// last walk started count on top of the walked bytes, so that uploads begun between two walks
// cannot pass the limit together.
// Requests that store reports hold a Reservation (TryReserve): its files and bytes count on top of
// the walked ones while it lives, since what a request writes is not named by its declared size
// anywhere a walk could read it, and after it ends until a walk that starts later, which finds
// its files. A request is let in by its declared size, but holds from the start only as much of
// it as its client address's share allows (kAddressShareDivisor: a quarter of the bytes limit,
// for all the reservations of one address together); the rest it holds as it writes it
// (TryGrow), so that a client that sends slowly on purpose keeps no more than a quarter of the
// buffer, and what it sent, from everyone else.
// A walk that fails (a FileIOError) reaches the caller and leaves the counts and the timer as they
// were, so the next call walks again.
// Threads: any. IsOverLimit never waits for another thread's walk: a thread that finds a walk
// running answers from the stored counts. Walks run under the scan lock alone; the value lock is
// held only to store or read the counts.
class BufferDirectoryUsage {
 public:
  static constexpr std::int64_t kRescanInterval = 5'000'000;
  // A reservation that the counts refuse walks again first when the last walk is older: under
  // load, reports leave the buffer (packed, forwarded) within a second or two.
  static constexpr std::int64_t kRecheckInterval = 250'000;
  // The share of the bytes limit that the reservations of one client address hold before their
  // bytes are written: the limit divided by this.
  static constexpr std::uint64_t kAddressShareDivisor = 4;
  // How long a partial upload that is not written keeps its declared total counted.
  static constexpr std::int64_t kPartialHoldInterval = 600'000'000;

  // A request's share of the limits: files and bytes it may store. Moved, never copied.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    // Counts what it held as admitted: on top of the walked counts until a walk that starts
    // after this.
    ~Reservation();

    // Counts `files` files and `bytes` bytes more for the request when the tree then holds at
    // most the limits the reservation was made under; false, with nothing counted, otherwise.
    bool TryGrow(std::uint64_t files, std::uint64_t bytes);
    // The bytes it holds.
    std::uint64_t Bytes() const noexcept { return bytes_; }

   private:
    friend class BufferDirectoryUsage;
    Reservation(BufferDirectoryUsage& usage, std::uint64_t bytes, std::uint64_t maxCount,
                std::uint64_t maxBytes, const AddressShares::Key& client) noexcept
        : usage_(&usage),
          files_(1),
          bytes_(bytes),
          maxCount_(maxCount),
          maxBytes_(maxBytes),
          client_(client),
          shared_(bytes) {}

    BufferDirectoryUsage* usage_;  // null once moved from
    std::uint64_t files_;
    std::uint64_t bytes_;
    std::uint64_t maxCount_;
    std::uint64_t maxBytes_;
    AddressShares::Key client_;
    std::uint64_t shared_;  // counted in its address's share
  };

  BufferDirectoryUsage() = default;
  BufferDirectoryUsage(const BufferDirectoryUsage&) = delete;
  BufferDirectoryUsage& operator=(const BufferDirectoryUsage&) = delete;

  // Walks `first` and, when it is not empty and not `first` or inside it, `second`, when the last
  // walk is more than kRescanInterval back (or there was none); then ExceedsLimits.
  bool IsOverLimit(const FileLocation& first, const FileLocation& second, std::uint64_t maxCount,
                   std::uint64_t maxBytes);
  bool IsDirectoryOverLimit(const FileLocation& directory, std::uint64_t maxCount,
                            std::uint64_t maxBytes);
  // From the stored counts: at least maxCount files, or more than maxBytes bytes.
  bool ExceedsLimits(std::uint64_t maxCount, std::uint64_t maxBytes);
  // Lets an upload of `bytes` begin: walks as IsOverLimit would, then answers false when the tree
  // holds maxCount files or would pass maxBytes with `bytes` more; else counts `bytes` until a walk
  // that starts after this call, and answers true. The caller makes the upload's partial file,
  // named with its total, before it calls, so that such a walk finds it.
  bool TryAdmit(const FileLocation& first, const FileLocation& second, std::uint64_t maxCount,
                std::uint64_t maxBytes, std::uint64_t bytes);
  // Lets a request of `client` store one file of `bytes`: walks, when due, the tree of `tree` and
  // the files directly in `flat` (those first, so that a file moved from there into the tree
  // meanwhile is counted twice rather than never), then reserves one file when the tree would
  // then hold at most maxCount files and maxBytes bytes with `bytes` more and every reservation and
  // admission, holding of `bytes` what the address's share has left; when not, walks again if the
  // last walk is more than kRecheckInterval back (what was forwarded meanwhile is gone) and decides
  // again; none otherwise.
  std::optional<Reservation> TryReserve(const FileLocation& tree, const FileLocation& flat,
                                        std::uint64_t maxCount, std::uint64_t maxBytes,
                                        std::uint64_t bytes, const IPAddress& client);
  // The reading of a report buffer that TryReserve keeps: walks, when due, the tree of `tree` and
  // the files directly in `flat` as TryReserve does, then ExceedsLimits. Whoever reads a usage that
  // admits reports reads it so: a walk of other folders would store counts that admission then
  // trusts until the next walk.
  bool IsReportBufferOverLimit(const FileLocation& tree, const FileLocation& flat,
                               std::uint64_t maxCount, std::uint64_t maxBytes);
  // Walks now, as IsOverLimit would.
  void Rescan(const FileLocation& first, const FileLocation& second);

  // The walked files and bytes, with those reserved and admitted since.
  std::uint64_t FileCount();
  std::uint64_t TotalBytes();
  std::uint64_t PartialFileCount();

  // The walks made so far.
  std::uint64_t WalksForTest();

 private:
  // A walk as Walk says when the last is more than `interval` back (or there was none) and no
  // other thread walks; true when it walked.
  bool WalkWhenDue(const FileLocation& first, const FileLocation& second, const FileLocation& flat,
                   std::int64_t interval);
  // Counts the trees of `first` and `second` (as IsOverLimit says) and the files directly in
  // `flat` (when not empty), then stores the counts.
  void Walk(const FileLocation& first, const FileLocation& second, const FileLocation& flat);
  // Under the value lock: the files and bytes counted now.
  std::uint64_t UsedFiles() const noexcept { return fileCount_ + reservedFiles_ + admittedFiles_; }
  std::uint64_t UsedBytes() const noexcept { return totalBytes_ + reservedBytes_ + admitted_; }

  Mutex scanLock_;  // held while walking; guards timer_ and walks_
  Stopwatch timer_;
  std::uint64_t walks_ = 0;
  Mutex valueLock_;  // guards the counts below
  // Bytes and files admitted (TryAdmit, ended reservations) that no finished walk saw.
  std::uint64_t admitted_ = 0;
  std::uint64_t admittedFiles_ = 0;
  // What the living reservations hold.
  std::uint64_t reservedFiles_ = 0;
  std::uint64_t reservedBytes_ = 0;
  // What the living reservations of each client address hold of its share.
  AddressShares shares_;
  std::uint64_t fileCount_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::uint64_t partialFileCount_ = 0;
};

// Adds every file below `directory` to the counts: 1 and its size (a partial upload's declared
// total when that is more and it was last written at `heldSince` or later, in wall microseconds)
// each, and 1 to `partialFiles` when its name starts with "_".
// Sub-directories are walked (without recursion, however deep); a symbolic link to a directory is
// not entered, so a link to a parent cannot make the walk endless. A directory that does not exist
// adds nothing. Raises the walk's FileIOError.
void CountDirectoryTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& bytes,
                        std::uint64_t& partialFiles, std::int64_t heldSince = INT64_MIN);
