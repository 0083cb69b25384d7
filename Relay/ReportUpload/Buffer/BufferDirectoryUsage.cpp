#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"

#include <poll.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// The key of a file (BufferDirectoryUsage::KeyOf): never 0.
std::uint64_t FileKey(const FileLocation& file) noexcept {
  const std::uint64_t key = std::hash<std::string_view>()(file.Text().View());
  return key == 0 ? 1 : key;
}

// Adds one file of the walk to the counts (CountDirectoryTree), and its key to `found` when given.
void CountFile(const FileItem& item, std::uint64_t& files, std::uint64_t& bytes,
               std::uint64_t& partialFiles, std::vector<std::uint64_t>* found) {
  ++files;
  bytes += item.Size();
  const UText<UTF8> name = item.NameText();
  if (!name.IsEmpty() && *name.begin() == '_') {
    ++partialFiles;
  }
  if (found != nullptr) {
    found->push_back(FileKey(item.Location()));
  }
}

// CountDirectoryTree, with the keys of the files in `found` when given.
void CountTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& bytes,
               std::uint64_t& partialFiles, std::vector<std::uint64_t>* found) {
  std::vector<FileLocation> pending{directory};
  while (!pending.empty()) {
    const FileLocation folder = std::move(pending.back());
    pending.pop_back();
    for (FileLoop loop(folder); loop.HasMore(); loop.Next()) {
      const FileItem& item = loop.Current();
      if (item.IsDirectory()) {
        if ((item.Attributes() & FileAttributes::kReparsePoint) == 0) {
          pending.push_back(item.Location());
        }
        continue;
      }
      CountFile(item, files, bytes, partialFiles, found);
    }
  }
}

}  // namespace

BufferDirectoryUsage::Reservation::Reservation(Reservation&& other) noexcept
    : usage_(other.usage_),
      maxCount_(other.maxCount_),
      maxBytes_(other.maxBytes_),
      client_(other.client_),
      writesIntoTree_(other.writesIntoTree_),
      end_(other.end_),
      stop_(other.stop_),
      fileHold_(other.fileHold_),
      hold_(other.hold_),
      files_(other.files_),
      published_(std::move(other.published_)),
      publishedBytes_(other.publishedBytes_) {
  other.usage_ = nullptr;
}

BufferDirectoryUsage::Reservation::~Reservation() {
  if (usage_ == nullptr) {
    return;
  }
  Release();
  CriticalSectionLock hold(usage_->valueLock_);
  usage_->files_.Close(fileHold_);
  usage_->bytes_.Close(hold_);
  usage_->RoomFreedLocked();
}

bool BufferDirectoryUsage::Reservation::WasTakenBackLocked() const noexcept {
  return usage_->files_.WasTakenBack(fileHold_) || usage_->bytes_.WasTakenBack(hold_);
}

bool BufferDirectoryUsage::Reservation::WasTakenBack() {
  CriticalSectionLock hold(usage_->valueLock_);
  return WasTakenBackLocked();
}

bool BufferDirectoryUsage::Reservation::TryGrow(std::uint64_t files, std::uint64_t bytes) {
  bool waited = false;
  return Take(files, bytes, false, waited);
}

void BufferDirectoryUsage::Reservation::UnclaimLocked() noexcept {
  usage_->files_.Unclaim(fileHold_);
  usage_->bytes_.Unclaim(hold_);
}

bool BufferDirectoryUsage::Reservation::Take(std::uint64_t files, std::uint64_t bytes, bool ahead,
                                             bool& waited) {
  BufferDirectoryUsage& usage = *usage_;
  HoldLedger& fileLedger = usage.files_;
  HoldLedger& ledger = usage.bytes_;
  Clock& clock = CurrentClock();
  const std::int64_t deadline = clock.DeadlineAfter(kRoomWait);
  waited = false;
  for (;;) {
    {
      CriticalSectionLock hold(usage.valueLock_);
      if (WasTakenBackLocked()) {
        UnclaimLocked();
        return false;
      }
      const std::uint64_t spare = ahead ? 0 : ledger.Spare(hold_);
      const std::uint64_t more = bytes > spare ? bytes - spare : 0;
      const auto judge = [this](HoldLedger& which, HoldLedger::HoldId asking, std::uint64_t units,
                                std::uint64_t room) {
        HoldLedger::Plan plan;
        plan.admitted = units == 0;
        return plan.admitted ? plan
                             : which.Judge(client_, units, room, HoldLedger::Admission::kNow,
                                           asking);
      };
      const HoldLedger::Plan filePlan =
          judge(fileLedger, fileHold_, files, usage.FileRoom(maxCount_));
      const HoldLedger::Plan bytePlan = judge(ledger, hold_, more, usage.ByteRoom(maxBytes_));
      if (filePlan.admitted && bytePlan.admitted) {
        if (waited) {
          UnclaimLocked();
          usage.RoomFreedLocked();
        }
        const auto tell = [&](const char* what, HoldLedger& which) {
          return [&usage, &which, this, what](HoldLedger::HoldId victim,
                                              std::uint64_t units) noexcept {
            usage.said_.TakenBack(which.AddressOf(victim), client_, "a request", units, what);
          };
        };
        fileLedger.Carry(filePlan, tell("files", fileLedger));
        ledger.Carry(bytePlan, tell("bytes", ledger));
        CountLocked(files, bytes, ahead);
        return true;
      }
      const bool mayWait = (filePlan.admitted || filePlan.awaits) &&
                           (bytePlan.admitted || bytePlan.awaits) &&
                           clock.MonotonicMicroseconds() < deadline;
      if (!mayWait) {
        if (waited) {
          UnclaimLocked();
          usage.RoomFreedLocked();
        }
        return false;
      }
      // What the bigger holders' reports give back as the forwarder sends them on is this
      // request's first: claimed while it waits.
      if (!filePlan.admitted) {
        fileLedger.Claim(fileHold_, files);
      }
      if (!bytePlan.admitted) {
        ledger.Claim(hold_, more);
      }
      waited = true;
      usage.roomFreed_.Reset();
    }
    pollfd polls[3] = {{usage.roomFreed_.Descriptor(), POLLIN, 0},
                       {end_ != nullptr ? end_->Descriptor() : -1, POLLIN, 0},
                       {stop_ != nullptr ? stop_->Descriptor() : -1, POLLIN, 0}};
    clock.PollUntil(polls, 3, deadline);
    if (polls[2].revents != 0) {
      // The service stops: the claim goes, and the request ends as a stopped server's requests do.
      CriticalSectionLock hold(usage.valueLock_);
      UnclaimLocked();
      usage.RoomFreedLocked();
      throw HTTPPlugInAbortException();
    }
  }
}

void BufferDirectoryUsage::Reservation::CountLocked(std::uint64_t files, std::uint64_t bytes,
                                                    bool ahead) {
  BufferDirectoryUsage& usage = *usage_;
  HoldLedger& fileLedger = usage.files_;
  HoldLedger& ledger = usage.bytes_;
  if (ahead) {
    ledger.AddSpare(hold_, bytes);
    return;
  }
  const std::uint64_t used = ledger.UseSpare(hold_, bytes);
  ledger.AddFixed(hold_, bytes - used);
  if (writesIntoTree_) {
    // In the walked tree at once: the buffer's own count until a walk finds them.
    usage.admitted_ += bytes;
    usage.admittedFiles_ += files;
    ledger.LowerFixed(hold_, bytes);
  } else {
    fileLedger.AddFixed(fileHold_, files);
    files_ += files;
  }
  if (files != 0 || bytes != 0) {
    ledger.NoteUseful(hold_);
    fileLedger.NoteUseful(fileHold_);
  }
}

void BufferDirectoryUsage::Reservation::Publish(const FileLocation& report,
                                                std::uint64_t bytes) noexcept {
  BufferDirectoryUsage& usage = *usage_;
  const std::uint64_t key = KeyOf(report);
  CriticalSectionLock hold(usage.valueLock_);
  if (files_ == 0) {
    return;
  }
  --files_;
  try {
    published_.emplace_back(key, bytes);
  } catch (const std::exception&) {
    // Not noted as this address's: it counts as the request's until it ends, then as nobody's.
    published_.emplace_back();
    return;
  }
  // In the tree now, where a walk or the admitted count has it (also when the request was taken
  // back meanwhile, until it withdraws it); it stays the request's units meanwhile.
  publishedBytes_ += bytes;
  usage.publishedFiles_ += 1;
  usage.publishedBytes_ += bytes;
  usage.admittedFiles_ += 1;
  usage.admitted_ += bytes;
  usage.bytes_.NoteUseful(hold_);
  usage.files_.NoteUseful(fileHold_);
}

bool BufferDirectoryUsage::Reservation::HandOver() noexcept {
  BufferDirectoryUsage& usage = *usage_;
  {
    CriticalSectionLock hold(usage.valueLock_);
    if (WasTakenBackLocked()) {
      return false;
    }
  }
  Release();
  return true;
}

void BufferDirectoryUsage::Reservation::Release() noexcept {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  if (published_.empty()) {
    return;
  }
  const std::uint64_t files = published_.size();
  // Its address's from now, as far as they can be noted; the rest the buffer's own count has.
  try {
    std::vector<Share> shares{{client_, 0, 0}};
    usage.owned_.reserve(usage.owned_.size() + published_.size());
    for (const auto& [key, bytes] : published_) {
      if (key == 0) {
        continue;
      }
      shares[0] = {client_, 1, bytes};
      Owned& owned = usage.owned_[key];
      usage.DisownLocked(owned.shares);
      owned.shares = shares;
      owned.walksBegun = usage.walksBegun_;
      usage.OwnLocked(owned.shares);
    }
  } catch (const std::exception&) {
    // Nobody's, as after a restart.
  }
  usage.files_.LowerFixed(fileHold_, files);
  usage.bytes_.LowerFixed(hold_, publishedBytes_);
  usage.publishedFiles_ -= files;
  usage.publishedBytes_ -= publishedBytes_;
  published_.clear();
  publishedBytes_ = 0;
}

void BufferDirectoryUsage::Reservation::Withdraw() noexcept {
  BufferDirectoryUsage& usage = *usage_;
  CriticalSectionLock hold(usage.valueLock_);
  usage.ForgetLocked(published_.size(), publishedBytes_);
  usage.files_.LowerFixed(fileHold_, published_.size());
  usage.bytes_.LowerFixed(hold_, publishedBytes_);
  usage.publishedFiles_ -= published_.size();
  usage.publishedBytes_ -= publishedBytes_;
  published_.clear();
  publishedBytes_ = 0;
  usage.RoomFreedLocked();
}

std::uint64_t BufferDirectoryUsage::Reservation::AheadBytes() {
  CriticalSectionLock hold(usage_->valueLock_);
  return usage_->bytes_.Spare(hold_);
}

bool BufferDirectoryUsage::Reservation::IsUseless() {
  CriticalSectionLock hold(usage_->valueLock_);
  return usage_->bytes_.IsUseless(hold_);
}

std::uint64_t BufferDirectoryUsage::KeyOf(const FileLocation& file) noexcept {
  return FileKey(file);  // 0 is a report not noted
}

void BufferDirectoryUsage::OwnLocked(const std::vector<Share>& shares) {
  for (const Share& share : shares) {
    const auto [found, made] = owners_.try_emplace(share.owner);
    Owner& owner = found->second;
    try {
      if (made) {
        owner.files = files_.OpenKept(share.owner);
        owner.bytes = bytes_.OpenKept(share.owner);
      }
    } catch (...) {
      files_.Close(owner.files);
      owners_.erase(found);
      throw;
    }
  }
  // Nothing raises from here.
  for (const Share& share : shares) {
    const Owner& owner = owners_.at(share.owner);
    files_.AddFixed(owner.files, share.files);
    bytes_.AddFixed(owner.bytes, share.bytes);
    ownedFiles_ += share.files;
    ownedBytes_ += share.bytes;
  }
}

void BufferDirectoryUsage::DisownLocked(const std::vector<Share>& shares) noexcept {
  for (const Share& share : shares) {
    const auto found = owners_.find(share.owner);
    if (found == owners_.end()) {
      continue;
    }
    const Owner& owner = found->second;
    ownedFiles_ -= files_.LowerFixed(owner.files, share.files);
    ownedBytes_ -= bytes_.LowerFixed(owner.bytes, share.bytes);
    if (files_.Fixed(owner.files) == 0 && bytes_.Fixed(owner.bytes) == 0) {
      files_.Close(owner.files);
      bytes_.Close(owner.bytes);
      owners_.erase(found);
    }
  }
}

void BufferDirectoryUsage::Made(const std::vector<FileLocation>& from,
                                const FileLocation& into) noexcept {
  try {
    FileItem item;
    if (!item.Find(into)) {
      return;
    }
    const std::uint64_t size = item.Size();
    std::vector<std::uint64_t> keys;
    keys.reserve(from.size());
    for (const FileLocation& file : from) {
      keys.push_back(KeyOf(file));
    }
    const std::uint64_t key = KeyOf(into);
    CriticalSectionLock hold(valueLock_);
    // What each address held of `from`, summed; `into` counts the same way, in its own size.
    std::map<ClientAddressKey, std::uint64_t> held;
    std::uint64_t total = 0;
    for (const std::uint64_t part : keys) {
      const auto found = owned_.find(part);
      if (found == owned_.end()) {
        continue;
      }
      for (const Share& share : found->second.shares) {
        held[share.owner] += share.bytes;
        total += share.bytes;
      }
    }
    if (held.empty()) {
      return;  // nobody's: the next walk finds it
    }
    std::vector<Share> shares;
    std::size_t most = 0;
    std::uint64_t given = 0;
    for (const auto& [owner, bytes] : held) {
      const std::uint64_t share =
          total == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(size) * bytes / total);
      if (!shares.empty() && share > shares[most].bytes) {
        most = shares.size();
      }
      shares.push_back({owner, 0, share});
      given += share;
    }
    // The file, and what the division left over, to the one that held most of it.
    shares[most].files = 1;
    shares[most].bytes += size - std::min(size, given);
    Owned& owned = owned_[key];
    DisownLocked(owned.shares);
    owned.shares.clear();
    OwnLocked(shares);
    owned.shares = std::move(shares);
    owned.walksBegun = walksBegun_;
    // In the walked tree now: counted until a walk that starts later finds it.
    admitted_ += size;
    admittedFiles_ += 1;
  } catch (const std::exception&) {
    // Nobody's: the next walk finds it.
  }
}

void BufferDirectoryUsage::Gone(const std::vector<FileLocation>& files) noexcept {
  try {
    std::vector<std::uint64_t> keys;
    keys.reserve(files.size());
    for (const FileLocation& file : files) {
      if (FileAttributes::Read(file) == FileAttributes::kMissing) {
        keys.push_back(KeyOf(file));
      }
    }
    CriticalSectionLock hold(valueLock_);
    for (const std::uint64_t key : keys) {
      const auto found = owned_.find(key);
      if (found == owned_.end()) {
        continue;  // nobody's: counted until the next walk
      }
      std::uint64_t gone = 0;
      std::uint64_t goneBytes = 0;
      for (const Share& share : found->second.shares) {
        gone += share.files;
        goneBytes += share.bytes;
      }
      DisownLocked(found->second.shares);
      ForgetLocked(gone, goneBytes);
      owned_.erase(found);
    }
    RoomFreedLocked();
  } catch (const std::exception&) {
    // Counted until the next walk, as a file nobody told of.
  }
}

std::pair<std::uint64_t, std::uint64_t> BufferDirectoryUsage::OwnedBy(const IPAddress& client) {
  CriticalSectionLock hold(valueLock_);
  const auto found = owners_.find(ClientAddressKey::Of(client));
  if (found == owners_.end()) {
    return {0, 0};
  }
  return {files_.Fixed(found->second.files), bytes_.Fixed(found->second.bytes)};
}

void BufferDirectoryUsage::DropUnfoundLocked(std::uint64_t walksBegun,
                                             const std::vector<std::uint64_t>& found) noexcept {
  for (auto owned = owned_.begin(); owned != owned_.end();) {
    if (owned->second.walksBegun < walksBegun &&
        !std::binary_search(found.begin(), found.end(), owned->first)) {
      DisownLocked(owned->second.shares);
      owned = owned_.erase(owned);
    } else {
      ++owned;
    }
  }
}

std::uint64_t BufferDirectoryUsage::OutsideFiles() const noexcept {
  const std::uint64_t counted = fileCount_ + admittedFiles_;
  return counted - std::min(counted, publishedFiles_ + ownedFiles_);
}

std::uint64_t BufferDirectoryUsage::OutsideBytes() const noexcept {
  const std::uint64_t counted = totalBytes_ + admitted_;
  return counted - std::min(counted, publishedBytes_ + ownedBytes_);
}

std::uint64_t BufferDirectoryUsage::FileRoom(std::uint64_t maxCount) const noexcept {
  const std::uint64_t outside = OutsideFiles();
  return maxCount > outside ? maxCount - outside : 0;
}

std::uint64_t BufferDirectoryUsage::ByteRoom(std::uint64_t maxBytes) const noexcept {
  const std::uint64_t outside = OutsideBytes();
  return maxBytes > outside ? maxBytes - outside : 0;
}

bool BufferDirectoryUsage::Fits(const Ask& ask, const ClientAddressKey& client,
                                std::uint64_t maxCount, std::uint64_t maxBytes) const {
  // Both ledgers must let it in: beside what is written, by what may be taken back, or by what
  // bigger holders' reports give back as they go on. Nothing is taken at the door.
  const auto fits = [&client](const HoldLedger& ledger, std::uint64_t asked, std::uint64_t room) {
    const HoldLedger::Plan plan =
        ledger.Judge(client, asked, room, HoldLedger::Admission::kAtTheDoor);
    return plan.admitted || plan.awaits;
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
    const FileLocation& setAside, const Event* stop) {
  const ClientAddressKey address = ClientAddressKey::Of(client);
  const std::uint64_t block = std::min(ask.bodyBytes, kBlockBytes);
  WalkWhenDue(tree, setAside, flat, kRescanInterval);
  for (bool walked = false;; walked = true) {
    std::optional<Reservation> reservation;
    {
      CriticalSectionLock hold(valueLock_);
      if (Fits(ask, address, maxCount, maxBytes)) {
        const HoldLedger::HoldId fileHold = files_.Open(address, end);
        HoldLedger::HoldId taken = 0;
        try {
          taken = bytes_.Open(address, end);
        } catch (...) {
          files_.Close(fileHold);
          throw;
        }
        reservation.emplace(Reservation(*this, maxCount, maxBytes, address, ask.writesIntoTree, end,
                                        stop, fileHold, taken));
      }
    }
    bool waited = false;
    if (reservation && reservation->Take(0, block, true, waited)) {
      return reservation;
    }
    reservation.reset();
    // What left the tree since the last walk is not counted off until a walk sees it gone; a
    // wait for room saw every change meanwhile.
    if (walked || waited || !WalkWhenDue(tree, setAside, flat, kRecheckInterval)) {
      said_.Refused(address,
                    "no room for it beside what the buffer holds, and no network that would still "
                    "hold more of its files or bytes than its own has any to give back "
                    "(\"Overloaded buffer directory\")");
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
  return {files > maxCount ? files - maxCount : 0, bytes > maxBytes ? bytes - maxBytes : 0};
}

void BufferDirectoryUsage::Forget(std::uint64_t files, std::uint64_t bytes) noexcept {
  CriticalSectionLock hold(valueLock_);
  ForgetLocked(files, bytes);
  RoomFreedLocked();
}

void BufferDirectoryUsage::ForgetLocked(std::uint64_t files, std::uint64_t bytes) noexcept {
  // Counted by the last walk, or admitted since: off the walk's counts first.
  const std::uint64_t walkedFiles = std::min(files, fileCount_);
  fileCount_ -= walkedFiles;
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
  return UsedFiles() >= maxCount || UsedBytes() > maxBytes;
}

bool BufferDirectoryUsage::WalkWhenDue(const FileLocation& first, const FileLocation& second,
                                       const FileLocation& flat, std::int64_t interval) {
  const CriticalSectionLock scan = CriticalSectionLock::TryEnter(scanLock_);
  if (!scan.IsHeld() || (walks_ != 0 && timer_.Elapsed() <= interval)) {
    return false;
  }
  Walk(first, second, flat);
  timer_.Reset();
  timer_.Start();
  return true;
}

void BufferDirectoryUsage::Rescan(const FileLocation& first, const FileLocation& second) {
  Walk(first, second, FileLocation());
}

void BufferDirectoryUsage::Walk(const FileLocation& first, const FileLocation& second,
                                const FileLocation& flat) {
  CriticalSectionLock scan(scanLock_);
  std::uint64_t admittedBefore = 0;
  std::uint64_t admittedFilesBefore = 0;
  std::uint64_t walk = 0;
  bool owned = false;
  {
    CriticalSectionLock hold(valueLock_);
    admittedBefore = admitted_;
    admittedFilesBefore = admittedFiles_;
    walk = ++walksBegun_;
    owned = !owned_.empty();
  }
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t partialFiles = 0;
  // The keys of what it finds, while addresses hold files it may no longer find.
  std::vector<std::uint64_t> found;
  std::vector<std::uint64_t>* const keys = owned ? &found : nullptr;
  if (!flat.IsEmpty()) {
    for (FileLoop loop(flat); loop.HasMore(); loop.Next()) {
      if (!loop.Current().IsDirectory()) {
        CountFile(loop.Current(), files, bytes, partialFiles, keys);
      }
    }
  }
  CountTree(first, files, bytes, partialFiles, keys);
  if (!second.IsEmpty() && !LocationIsWithin(first, second)) {
    CountTree(second, files, bytes, partialFiles, keys);
  }
  std::sort(found.begin(), found.end());
  ++walks_;
  CriticalSectionLock hold(valueLock_);
  fileCount_ = files;
  totalBytes_ = bytes;
  partialFileCount_ = partialFiles;
  // Forget may have taken some of them off meanwhile.
  admitted_ -= std::min(admitted_, admittedBefore);
  admittedFiles_ -= std::min(admittedFiles_, admittedFilesBefore);
  if (owned) {
    DropUnfoundLocked(walk, found);
  }
  RoomFreedLocked();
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
  return partialFileCount_;
}

std::uint64_t BufferDirectoryUsage::WalksForTest() {
  CriticalSectionLock scan(scanLock_);
  return walks_;
}

void CountDirectoryTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& bytes,
                        std::uint64_t& partialFiles) {
  CountTree(directory, files, bytes, partialFiles, nullptr);
}
