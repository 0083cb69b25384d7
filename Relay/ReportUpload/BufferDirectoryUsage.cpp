/*
 * Decides whether a request may store files in a buffer directory, from the last walk's counts,
 * what was admitted since, and two ledgers of holds, one for files and one for bytes. TryReserve
 * checks the whole ask but holds just a first block of bytes; the request then grows with TryGrow,
 * reports what reached the tree with Publish, and ends with HandOver, which keeps those counts, or
 * Withdraw, which takes them off. The counts and ledgers are guarded by valueLock_, walks by
 * scanLock_, and scanLock_ is entered first where both are held. Both must allow a thread to enter
 * them again.
 */
#include "Relay/ReportUpload/BufferDirectoryUsage.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

// Adds one file of the walk to the counts (CountDirectoryTree).
void CountFile(const FileItem& item, std::uint64_t& files, std::uint64_t& bytes,
               std::uint64_t& partialFiles) {
  ++files;
  bytes += item.Size();
  const UText<UTF8> name = item.NameText();
  // The emptiness test comes first because begin() of an empty name has no character to read. A
  // partial file is also part of `files` and `bytes`.
  if (!name.IsEmpty() && *name.begin() == '_') {
    ++partialFiles;
  }
}

}  // namespace

BufferDirectoryUsage::Reservation::Reservation(Reservation&& other) noexcept
    : usage_(other.usage_),
      maxCount_(other.maxCount_),
      maxBytes_(other.maxBytes_),
      client_(other.client_),
      writesIntoTree_(other.writesIntoTree_),
      fileHold_(other.fileHold_),
      hold_(other.hold_),
      files_(other.files_),
      publishedFiles_(other.publishedFiles_),
      publishedBytes_(other.publishedBytes_) {
  // A null usage_ keeps the moved-from object's destructor from closing the same two holds a
  // second time. The other methods use usage_ untested, so a moved-from reservation may only be
  // destroyed.
  other.usage_ = nullptr;
}

BufferDirectoryUsage::Reservation::~Reservation() {
  if (usage_ == nullptr) {
    return;
  }
  // Release needs the holds still open, so it runs before the two Close calls. What was published
  // stays in the admitted counts until a walk takes it over.
  Release();
  CriticalSectionLock hold(usage_->valueLock_);
  usage_->files_.Close(fileHold_);
  usage_->bytes_.Close(hold_);
}

// The caller holds valueLock_. Losing either of the two holds ends the reservation as a whole.
bool BufferDirectoryUsage::Reservation::WasTakenBackLocked() const noexcept {
  return usage_->files_.WasTakenBack(fileHold_) || usage_->bytes_.WasTakenBack(hold_);
}

bool BufferDirectoryUsage::Reservation::WasTakenBack() {
  CriticalSectionLock hold(usage_->valueLock_);
  return WasTakenBackLocked();
}

bool BufferDirectoryUsage::Reservation::TryGrow(std::uint64_t files, std::uint64_t bytes) {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  // Checked under the same lock as the counting below, so another request's MakeRoom cannot take
  // the hold back in between.
  if (WasTakenBackLocked()) {
    return false;
  }
  HoldLedger& fileLedger = usage.files_;
  HoldLedger& ledger = usage.bytes_;
  // Both ledgers must have room before anything is added for this request, so a refusal leaves its
  // own files and bytes as they were.
  if (files != 0 && !fileLedger.MakeRoom(client_, files, usage.FileRoom(maxCount_))) {
    return false;
  }
  // Bytes held ahead are in the ledger already, so room is sought just for the excess: with 64
  // spare and 100 asked, for 36. When the spare covers the request, no room is sought.
  const std::uint64_t ahead = ledger.Spare(hold_);
  if (bytes > ahead && !ledger.MakeRoom(client_, bytes - ahead, usage.ByteRoom(maxBytes_))) {
    return false;
  }
  const std::uint64_t used = ledger.UseSpare(hold_, bytes);
  // Together with the spare just used this makes up exactly `bytes`: 64 used and 36 added in the
  // example of 100.
  ledger.AddFixed(hold_, bytes - used);
  if (writesIntoTree_) {
    // In the walked tree at once: the buffer's own count until a walk finds them.
    usage.admitted_ += bytes;
    usage.admittedFiles_ += files;
    // The admitted count above now carries these bytes; left in the ledger as well, they would be
    // counted twice against the limit.
    ledger.LowerFixed(hold_, bytes);
  } else {
    fileLedger.AddFixed(fileHold_, files);
    // Files grown but not yet published; Publish draws on this number.
    files_ += files;
  }
  if (files != 0 || bytes != 0) {
    ledger.NoteUseful(hold_);
    fileLedger.NoteUseful(fileHold_);
  }
  return true;
}

void BufferDirectoryUsage::Reservation::Publish(std::uint64_t files, std::uint64_t bytes) noexcept {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  // No more files can be published than were grown and not yet published: after growing by 3,
  // publishing 5 moves 3. This keeps files_ from wrapping below zero.
  files = std::min(files, files_);
  files_ -= files;
  // In the tree now, where a walk or the admitted count has them (also when the request was taken
  // back meanwhile, until it withdraws them); they stay the request's units meanwhile.
  publishedFiles_ += files;
  publishedBytes_ += bytes;
  usage.publishedFiles_ += files;
  usage.publishedBytes_ += bytes;
  usage.admittedFiles_ += files;
  usage.admitted_ += bytes;
  usage.bytes_.NoteUseful(hold_);
  usage.files_.NoteUseful(fileHold_);
}

// Ends the request successfully: what it published stays in the admitted counts while its holds
// are lowered. The test and the release share one lock, so the hold cannot be taken back between
// them. On false nothing has changed, and the published files are still the request's to withdraw.
bool BufferDirectoryUsage::Reservation::HandOver() noexcept {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  if (WasTakenBackLocked()) {
    return false;
  }
  Release();
  return true;
}

void BufferDirectoryUsage::Reservation::Release() noexcept {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  // The buffer's own count has them already.
  usage.files_.LowerFixed(fileHold_, publishedFiles_);
  usage.bytes_.LowerFixed(hold_, publishedBytes_);
  usage.publishedFiles_ -= publishedFiles_;
  usage.publishedBytes_ -= publishedBytes_;
  // Zeroed so that a second Release changes nothing; the destructor calls it again after HandOver
  // or Withdraw.
  publishedFiles_ = 0;
  publishedBytes_ = 0;
}

void BufferDirectoryUsage::Reservation::Withdraw() noexcept {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  // Must come before Release, which zeroes the two published numbers used here.
  usage.ForgetLocked(publishedFiles_, publishedBytes_);
  Release();
}

std::uint64_t BufferDirectoryUsage::Reservation::AheadBytes() {
  CriticalSectionLock hold(usage_->valueLock_);
  return usage_->bytes_.Spare(hold_);
}

bool BufferDirectoryUsage::Reservation::IsUseless() {
  CriticalSectionLock hold(usage_->valueLock_);
  return usage_->bytes_.IsUseless(hold_);
}

// Files in the tree that no living reservation answers for; valueLock_ must be held. Published
// files are in the counts and still in their request's hold, so they are taken off here: 10
// walked, 3 admitted and 4 published give 9. The min gives 0 instead of a wrapped number when a
// walk found fewer than were published.
std::uint64_t BufferDirectoryUsage::OutsideFiles() const noexcept {
  const std::uint64_t counted = fileCount_ + admittedFiles_;
  return counted - std::min(counted, publishedFiles_);
}

std::uint64_t BufferDirectoryUsage::OutsideBytes() const noexcept {
  const std::uint64_t counted = totalBytes_ + admitted_;
  return counted - std::min(counted, publishedBytes_);
}

std::uint64_t BufferDirectoryUsage::FileRoom(std::uint64_t maxCount) const noexcept {
  const std::uint64_t outside = OutsideFiles();
  // The limit may already be passed, where a plain subtraction would wrap to a huge room.
  return maxCount > outside ? maxCount - outside : 0;
}

std::uint64_t BufferDirectoryUsage::ByteRoom(std::uint64_t maxBytes) const noexcept {
  const std::uint64_t outside = OutsideBytes();
  return maxBytes > outside ? maxBytes - outside : 0;
}

bool BufferDirectoryUsage::Fits(const Ask& ask, const ClientAddressKey& client,
                                std::uint64_t maxCount, std::uint64_t maxBytes) const {
  // Beside what is written (blocks held ahead may still go); under contention, what the ledgers
  // would take back for it, taking nothing.
  const auto fits = [&client](const HoldLedger& ledger, std::uint64_t asked, std::uint64_t room) {
    // Spare bytes do not stand in the way here, just fixed ones. With room 100, fixed 70 and total
    // 90, an ask of 30 passes at once; for 40, 10 are free and PlanTakeBack is asked about the
    // other 30.
    if (room >= ledger.FixedTotal() && asked <= room - ledger.FixedTotal()) {
      return true;
    }
    const std::uint64_t free = room > ledger.Total() ? room - ledger.Total() : 0;
    std::vector<HoldLedger::HoldId> victims;
    return ledger.PlanTakeBack(client, asked, asked - free, victims);
  };
  return fits(files_, ask.files, FileRoom(maxCount)) && fits(bytes_, ask.bytes, ByteRoom(maxBytes));
}

bool BufferDirectoryUsage::IsOverLimit(const FileLocation& first, const FileLocation& second,
                                       std::uint64_t maxCount, std::uint64_t maxBytes) {
  WalkWhenDue(first, second, FileLocation(), kRescanInterval);
  return ExceedsLimits(maxCount, maxBytes);
}

std::optional<BufferDirectoryUsage::Reservation> BufferDirectoryUsage::TryReserve(
    const FileLocation& tree, const FileLocation& flat, std::uint64_t maxCount,
    std::uint64_t maxBytes, const Ask& ask, const IPAddress& client, HoldEndSignal* end,
    const FileLocation& setAside) {
  const ClientAddressKey address = ClientAddressKey::Of(client);
  // A body smaller than a block holds no more than its own size ahead.
  const std::uint64_t block = std::min(ask.bodyBytes, kBlockBytes);
  WalkWhenDue(tree, setAside, flat, kRescanInterval);
  // At most two tries: the second happens only after a fresh walk made in this call, so a refusal
  // does not loop.
  for (bool walked = false;; walked = true) {
    {
      CriticalSectionLock hold(valueLock_);
      // Fits looks at the whole ask without taking from others, so a request that could not be
      // stored anyway costs no other request its hold. Room is then made for the first block
      // alone; later bytes go through TryGrow, which can still refuse.
      if (Fits(ask, address, maxCount, maxBytes) &&
          bytes_.MakeRoom(address, block, ByteRoom(maxBytes))) {
        const HoldLedger::HoldId fileHold = files_.Open(address, end);
        HoldLedger::HoldId taken = 0;
        try {
          taken = bytes_.Open(address, end);
        } catch (...) {
          // No Reservation exists yet to close the file hold, so it is closed here or it would
          // stay open.
          files_.Close(fileHold);
          throw;
        }
        bytes_.AddSpare(taken, block);
        return Reservation(*this, maxCount, maxBytes, address, ask.writesIntoTree, fileHold, taken);
      }
    }
    // What left the tree since the last walk is not counted off until a walk sees it gone.
    if (walked || !WalkWhenDue(tree, setAside, flat, kRecheckInterval)) {
      return std::nullopt;
    }
  }
}

BufferDirectoryUsage::Shortfall BufferDirectoryUsage::ShortOf(std::uint64_t maxCount,
                                                              std::uint64_t maxBytes,
                                                              const Ask& ask) {
  CriticalSectionLock hold(valueLock_);
  const std::uint64_t files = UsedFiles() + ask.files;
  const std::uint64_t bytes = WrittenBytes() + ask.bytes;
  // How far the ask would pass each limit, 0 where it fits: 98 files used and 5 asked against a
  // limit of 100 are 3 short.
  return {files > maxCount ? files - maxCount : 0, bytes > maxBytes ? bytes - maxBytes : 0};
}

void BufferDirectoryUsage::Forget(std::uint64_t files, std::uint64_t bytes) noexcept {
  CriticalSectionLock hold(valueLock_);
  ForgetLocked(files, bytes);
}

void BufferDirectoryUsage::ForgetLocked(std::uint64_t files, std::uint64_t bytes) noexcept {
  // Counted by the last walk, or admitted since: off the walk's counts first.
  const std::uint64_t walkedFiles = std::min(files, fileCount_);
  fileCount_ -= walkedFiles;
  // The rest comes off the admitted count, never below 0: forgetting 5 files with 3 walked and 10
  // admitted leaves 0 and 8.
  admittedFiles_ -= std::min(files - walkedFiles, admittedFiles_);
  const std::uint64_t walkedBytes = std::min(bytes, totalBytes_);
  totalBytes_ -= walkedBytes;
  admitted_ -= std::min(bytes - walkedBytes, admitted_);
}

bool BufferDirectoryUsage::IsReportBufferOverLimit(const FileLocation& tree,
                                                   const FileLocation& flat, std::uint64_t maxCount,
                                                   std::uint64_t maxBytes,
                                                   const FileLocation& setAside) {
  WalkWhenDue(tree, setAside, flat, kRescanInterval);
  return ExceedsLimits(maxCount, maxBytes);
}

bool BufferDirectoryUsage::IsDirectoryOverLimit(const FileLocation& directory,
                                                std::uint64_t maxCount, std::uint64_t maxBytes) {
  return IsOverLimit(directory, FileLocation(), maxCount, maxBytes);
}

bool BufferDirectoryUsage::ExceedsLimits(std::uint64_t maxCount, std::uint64_t maxBytes) {
  CriticalSectionLock hold(valueLock_);
  // The count limit is reached at maxCount, as one more file would pass it, while bytes may equal
  // maxBytes: with limits of 100 and 1000, 100 files are over and 1000 bytes are not.
  return UsedFiles() >= maxCount || UsedBytes() > maxBytes;
}

bool BufferDirectoryUsage::WalkWhenDue(const FileLocation& first, const FileLocation& second,
                                       const FileLocation& flat, std::int64_t interval) {
  const CriticalSectionLock scan = CriticalSectionLock::TryEnter(scanLock_);
  // False means no new counts were made here, either because the last walk is recent enough or
  // because another thread is walking. The first walk is due whatever the timer says.
  if (!scan.IsHeld() || (walks_ != 0 && timer_.Elapsed() <= interval)) {
    return false;
  }
  Walk(first, second, flat);
  timer_.Reset();
  timer_.Start();
  return true;
}

void BufferDirectoryUsage::Rescan(const FileLocation& first, const FileLocation& second) {
  // Waits for a walk under way and then makes its own, where WalkWhenDue would give up.
  Walk(first, second, FileLocation());
}

void BufferDirectoryUsage::Walk(const FileLocation& first, const FileLocation& second,
                                const FileLocation& flat) {
  CriticalSectionLock scan(scanLock_);
  std::uint64_t admittedBefore = 0;
  std::uint64_t admittedFilesBefore = 0;
  {
    CriticalSectionLock hold(valueLock_);
    // What was admitted before this point is for the walk to find; what is admitted during it may
    // be missed.
    admittedBefore = admitted_;
    admittedFilesBefore = admittedFiles_;
  }
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t partialFiles = 0;
  if (!flat.IsEmpty()) {
    for (FileLoop loop(flat); loop.HasMore(); loop.Next()) {
      if (!loop.Current().IsDirectory()) {
        CountFile(loop.Current(), files, bytes, partialFiles);
      }
    }
  }
  CountDirectoryTree(first, files, bytes, partialFiles);
  // A second tree inside the first has been counted with it already.
  if (!second.IsEmpty() && !LocationIsWithin(first, second)) {
    CountDirectoryTree(second, files, bytes, partialFiles);
  }
  // Reached only when the walk did not throw, so a failed first walk leaves the next one due.
  ++walks_;
  CriticalSectionLock hold(valueLock_);
  fileCount_ = files;
  totalBytes_ = bytes;
  partialFileCount_ = partialFiles;
  // Forget may have taken some of them off meanwhile.
  admitted_ -= std::min(admitted_, admittedBefore);
  admittedFiles_ -= std::min(admittedFiles_, admittedFilesBefore);
}

std::uint64_t BufferDirectoryUsage::FileCount() {
  CriticalSectionLock hold(valueLock_);
  return UsedFiles();
}

std::uint64_t BufferDirectoryUsage::TotalBytes() {
  CriticalSectionLock hold(valueLock_);
  return UsedBytes();
}

std::uint64_t BufferDirectoryUsage::PartialFileCount() {
  CriticalSectionLock hold(valueLock_);
  // From the last walk alone; files admitted since are not in it.
  return partialFileCount_;
}

std::uint64_t BufferDirectoryUsage::WalksForTest() {
  CriticalSectionLock scan(scanLock_);
  return walks_;
}

void CountDirectoryTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& bytes,
                        std::uint64_t& partialFiles) {
  std::vector<FileLocation> pending{directory};
  while (!pending.empty()) {
    // Moved out, not referenced: the push_back below can reallocate `pending` while this folder is
    // still being listed.
    const FileLocation folder = std::move(pending.back());
    pending.pop_back();
    for (FileLoop loop(folder); loop.HasMore(); loop.Next()) {
      const FileItem& item = loop.Current();
      if (item.IsDirectory()) {
        if ((item.Attributes() & FileAttributes::kReparsePoint) == 0) {
          pending.push_back(item.Location());
        }
        // A directory is not counted as a file, whether it is entered or not.
        continue;
      }
      CountFile(item, files, bytes, partialFiles);
    }
  }
}
