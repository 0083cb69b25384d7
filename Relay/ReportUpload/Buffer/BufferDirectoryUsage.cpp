/*
 * Decides whether a request's reports may enter a buffer limited in files and bytes, and keeps the
 * counts right while requests write, files are forwarded and directory walks correct them.
 * TryReserve opens a hold in the file ledger and in the byte ledger, TakeRoom lets it grow or
 * waits for room, PublishReport notes a written report, and EndRequest passes published reports to
 * their address and closes the holds. valueLock_ guards ledgers, counts, posters and requests.
 * scanLock_ admits one walk at a time and is taken before valueLock_. Functions ending in Locked
 * need valueLock_ held.
 */
#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"

#include <poll.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "Relay/ReportUpload/Buffer/RefusedPosterRule.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

std::uint64_t BufferDirectoryUsage::FileRoom(std::uint64_t maxCount) const noexcept {
  const std::uint64_t outside = OutsideFiles();
  // Once the outside count alone passes the limit the room is 0: a limit of 100 with 120 outside
  // must not wrap to a huge number.
  return maxCount > outside ? maxCount - outside : 0;
}

std::uint64_t BufferDirectoryUsage::ByteRoom(std::uint64_t maxBytes) const noexcept {
  const std::uint64_t outside = OutsideBytes();
  return maxBytes > outside ? maxBytes - outside : 0;
}

// Needs valueLock_ held. True is no promise of room: TakeRoom judges again with kNow and may still
// refuse.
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

// Sizes and presence are read from the disk before valueLock_ is taken, so that requests do not
// wait on the file system. An exception there leaves the counts as they were.
void BufferDirectoryUsage::Moved(const std::vector<FileLocation>& from,
                                 const std::vector<FileLocation>& into) noexcept {
  try {
    // The size of each file made, where it is there.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> made;
    for (const FileLocation& file : into) {
      FileItem item;
      if (item.Find(file)) {
        made.emplace_back(BufferTreeWalk::KeyOf(file), item.Size());
      }
    }
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> gone;
    keys.reserve(from.size());
    for (const FileLocation& file : from) {
      // Every source goes into keys, since the made file holds reports of them all; only those
      // really gone from the disk are taken off the counts.
      keys.push_back(BufferTreeWalk::KeyOf(file));
      // A file whose deletion failed is still there, and still its addresses'.
      if (FileAttributes::Read(file) == FileAttributes::kMissing) {
        gone.push_back(keys.back());
      }
    }
    CriticalSectionLock hold(valueLock_);
    for (const auto& [key, size] : made) {
      // In the walked tree now, whoever's it is: counted until a walk that starts later finds it.
      counts_.Admit(1, size);
      try {
        // Merge is given the keys of the old files, so it runs before RemovedLocked takes those
        // keys out of posted_.
        posted_.Merge(keys, key, size, counts_.WalksBegun());
      } catch (const std::exception&) {
        // Nobody's until it leaves.
      }
    }
    for (const std::uint64_t key : gone) {
      RemovedLocked(key);
    }
    RoomFreedLocked();
  } catch (const std::exception&) {
    // Counted until the next walk, as files nobody told of.
  }
}

// The caller holds valueLock_ and calls RoomFreedLocked itself, once after a whole batch of
// removals.
void BufferDirectoryUsage::RemovedLocked(std::uint64_t key) noexcept {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  posted_.Remove(key, files, bytes);
  // A file nobody held counts no more either; its bytes, unknown now, until the next walk.
  counts_.Forget(files == 0 ? 1 : files, bytes);
}

// Charges each part with its own number of reports when all of this holds: every part is found,
// the source is gone and Parted accepts the split. Otherwise Moved treats each part as made from
// the whole source.
void BufferDirectoryUsage::Repacked(const FileLocation& from, const std::vector<FileLocation>& into,
                                    const std::vector<std::size_t>& reports) noexcept {
  try {
    std::vector<PostedByAddress::Part> parts;
    for (std::size_t i = 0; i < into.size() && i < reports.size(); ++i) {
      FileItem item;
      if (!item.Find(into[i])) {
        // One part that cannot be found voids the split: the emptied list no longer matches the
        // size of `into`, so the test below fails.
        parts.clear();
        break;
      }
      parts.push_back({BufferTreeWalk::KeyOf(into[i]), item.Size(), reports[i]});
    }
    const bool gone = FileAttributes::Read(from) == FileAttributes::kMissing;
    {
      CriticalSectionLock hold(valueLock_);
      if (gone && parts.size() == into.size() &&
          posted_.Parted(BufferTreeWalk::KeyOf(from), parts, counts_.WalksBegun())) {
        for (const PostedByAddress::Part& part : parts) {
          counts_.Admit(1, part.bytes);
        }
        RemovedLocked(BufferTreeWalk::KeyOf(from));
        RoomFreedLocked();
        // Must not fall through to Moved, which would admit the same parts a second time.
        return;
      }
    }
  } catch (const std::exception&) {
    // Charged as the whole below.
  }
  Moved({from}, into);
}

void BufferDirectoryUsage::Refused(const FileLocation& file, bool leftOut) noexcept {
  const std::uint64_t key = BufferTreeWalk::KeyOf(file);
  CriticalSectionLock hold(valueLock_);
  try {
    posted_.MarkRefused(key, leftOut, counts_.WalksBegun());
  } catch (const std::exception&) {
    // Counted as an ordinary report of its posters.
  }
}

std::optional<ClientAddressKey> BufferDirectoryUsage::PosterOf(const FileLocation& file) noexcept {
  const std::uint64_t key = BufferTreeWalk::KeyOf(file);
  CriticalSectionLock hold(valueLock_);
  return posted_.PosterOf(key);
}

std::vector<ClientAddressKey> BufferDirectoryUsage::PostersOf(const FileLocation& file) noexcept {
  const std::uint64_t key = BufferTreeWalk::KeyOf(file);
  CriticalSectionLock hold(valueLock_);
  try {
    return posted_.PostersOf(key);
  } catch (const std::exception&) {
    return {};  // memory: not told
  }
}

// Judges the asker's widest network and not its address alone, so neighbours share the verdict.
// Needs valueLock_ held; nullopt means that this rule has no objection.
std::optional<BufferLines::PosterRefusal> BufferDirectoryUsage::RefusedPoster(
    const ClientAddressKey& client, const Ask& ask, std::uint64_t maxCount,
    std::uint64_t maxBytes) const {
  const PostedByAddress::Refused refused = posted_.RefusedIn(AddressNetworks::WidestOf(client));
  // A network with no refused report, held or left out, is not turned away by this rule, however
  // full the buffer is.
  if (refused.files == 0 && refused.bytes == 0 && refused.leftOutFiles == 0) {
    return std::nullopt;
  }
  BufferLines::PosterRefusal why{.refusedFiles = refused.files,
                                 .refusedBytes = refused.bytes,
                                 .maxCount = maxCount,
                                 .maxBytes = maxBytes};
  // What is set aside holds at most half of each limit (SetAsideBatches.h), the bound the rule
  // keeps; the buffer is pressed once its last eighth is asked, or a refused report was left out
  // at that bound: the networks holding most of what the parent refuses are refused then.
  const PostedByAddress::Refused most = posted_.MostRefused();
  why.mostFiles = most.files;
  why.mostBytes = most.bytes;
  const bool pressed = most.leftOutFiles != 0;
  const RefusedPosterRule::Cause byFiles = RefusedPosterRule::Judge(
      refused.files, most.files, UsedFiles(), ask.files, maxCount, pressed);
  const RefusedPosterRule::Cause byBytes = RefusedPosterRule::Judge(
      refused.bytes, most.bytes, UsedBytes(), ask.bytes, maxBytes, pressed);
  // The bound is tested in both units before the reserve in either: files at the reserve with
  // bytes at the bound are told as kAtTheBound.
  if (byFiles == RefusedPosterRule::Cause::kAtTheBound ||
      byBytes == RefusedPosterRule::Cause::kAtTheBound) {
    why.cause = BufferLines::PosterRefusal::kAtTheBound;
    return why;
  }
  if (byFiles == RefusedPosterRule::Cause::kAtTheReserve ||
      byBytes == RefusedPosterRule::Cause::kAtTheReserve) {
    why.cause = pressed ? BufferLines::PosterRefusal::kLeftOut
                        : BufferLines::PosterRefusal::kAtTheReserve;
    return why;
  }
  return std::nullopt;
}

std::pair<std::uint64_t, std::uint64_t> BufferDirectoryUsage::OwnedBy(const IPAddress& client) {
  CriticalSectionLock hold(valueLock_);
  return posted_.Of(ClientAddressKey::Of(client));
}

PostedByAddress::Refused BufferDirectoryUsage::RefusedOf(const IPAddress& client) {
  CriticalSectionLock hold(valueLock_);
  return posted_.RefusedIn(AddressNetworks::WidestOf(ClientAddressKey::Of(client)));
}

bool BufferDirectoryUsage::IsOverLimit(const FileLocation& first, const FileLocation& second,
                                       std::uint64_t maxCount, std::uint64_t maxBytes) {
  // If another thread is walking, this returns at once and the limits are judged by the counts as
  // they stand.
  WalkWhenDue(first, second, FileLocation(), kRescanInterval);
  return ExceedsLimits(maxCount, maxBytes);
}

// Goes round at most twice: first with the counts as they stand, then, if that fails and a new
// walk was due, once more with what the walk found. A reservation that comes back holds no files
// yet, only its first bytes ahead.
std::optional<BufferDirectoryUsage::Reservation> BufferDirectoryUsage::TryReserve(
    const FileLocation& tree, const FileLocation& flat, std::uint64_t maxCount,
    std::uint64_t maxBytes, const Ask& ask, const IPAddress& client, HoldEndSignal* end,
    const FileLocation& setAside, const Event* stop, bool* forRefusedPosts) {
  if (forRefusedPosts != nullptr) {
    *forRefusedPosts = false;
  }
  const ClientAddressKey address = ClientAddressKey::Of(client);
  // A body smaller than kBlockBytes holds just its own size ahead, a larger one a single block.
  const std::uint64_t block = std::min(ask.bodyBytes, kBlockBytes);
  WalkWhenDue(tree, setAside, flat, kRescanInterval);
  for (bool walked = false;; walked = true) {
    std::optional<Reservation> reservation;
    std::uint64_t request = 0;
    std::optional<BufferLines::PosterRefusal> poster;
    {
      CriticalSectionLock hold(valueLock_);
      // Judging and opening the holds share one lock, so no other request changes the counts in
      // between. The room itself is taken by TakeRoom after the lock is released, because that
      // call may wait.
      poster = RefusedPoster(address, ask, maxCount, maxBytes);
      if (!poster && Fits(ask, address, maxCount, maxBytes)) {
        const HoldLedger::HoldId fileHold = files_.Open(address, end);
        HoldLedger::HoldId taken = 0;
        // The holds and the request's entry are made together or not at all: a failure here or
        // below closes what was opened before it.
        try {
          taken = bytes_.Open(address, end);
        } catch (...) {
          files_.Close(fileHold);
          throw;
        }
        try {
          Request& request = requests_[fileHold];
          request.maxCount = maxCount;
          request.maxBytes = maxBytes;
          request.client = address;
          request.writesIntoTree = ask.writesIntoTree;
          request.end = end;
          request.stop = stop;
          request.fileHold = fileHold;
          request.hold = taken;
        } catch (...) {
          files_.Close(fileHold);
          bytes_.Close(taken);
          throw;
        }
        // The number of the file hold doubles as the request's id, its key in requests_.
        request = fileHold;
        reservation.emplace(*this, request);
      }
    }
    bool waited = false;
    // Asks for 0 files, which TakeRoom admits without judging the file ledger; only bytes are held
    // ahead.
    if (reservation && TakeRoom(request, 0, block, true, waited)) {
      return reservation;
    }
    reservation.reset();
    // What left the tree since the last walk is not counted off until a walk sees it gone; a
    // wait for room saw every change meanwhile.
    if (walked || waited || !WalkWhenDue(tree, setAside, flat, kRecheckInterval)) {
      if (poster) {
        lines_.RefusedPoster(address, *poster);
        if (forRefusedPosts != nullptr) {
          *forRefusedPosts = true;
        }
        return std::nullopt;
      }
      BufferLines::Refusal refusal{.declaredBytes = ask.bytes,
                                   .askedFiles = ask.files,
                                   .maxCount = maxCount,
                                   .maxBytes = maxBytes,
                                   .sizeSaidByCaller = ask.sizeSaidByCaller};
      {
        // These figures are read after the decision, so they may differ a little from those it was
        // made on. The line is logged once the lock is released.
        CriticalSectionLock hold(valueLock_);
        refusal.writtenFiles = UsedFiles();
        refusal.writtenBytes = WrittenBytes();
        const AddressNetworks::Network own = AddressNetworks::WidestOf(address);
        // True when no other network holds anything in either ledger, and also when both ledgers
        // are empty.
        refusal.ownNetworkAlone =
            files_.HeldIn(own) == files_.Total() && bytes_.HeldIn(own) == bytes_.Total();
      }
      lines_.Refused(address, refusal);
      return std::nullopt;
    }
  }
}

// Each unit is worked out by itself: with a limit of 100 files, 98 used and 5 asked, 3 files are
// short. A shortfall of 0 means that unit fits.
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
  counts_.Forget(files, bytes);
  // Requests waiting in TakeRoom may fit now, so they are told after the counts went down.
  RoomFreedLocked();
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
  // The two limits differ at the edge: with limits of 10 files and 1000 bytes, 10 files are over
  // but 1000 bytes are not.
  return UsedFiles() >= maxCount || UsedBytes() > maxBytes;
}

// Answers true only if this call walked. The very first call walks whatever the interval; later
// ones need more than `interval` since the last timed walk.
bool BufferDirectoryUsage::WalkWhenDue(const FileLocation& first, const FileLocation& second,
                                       const FileLocation& flat, std::int64_t interval) {
  // Tries the lock without waiting, so a request is not held up behind another thread's walk. Walk
  // enters scanLock_ again on this thread, so the lock has to allow that.
  const CriticalSectionLock scan = CriticalSectionLock::TryEnter(scanLock_);
  if (!scan.IsHeld() || (walks_ != 0 && timer_.Elapsed() <= interval)) {
    return false;
  }
  Walk(first, second, flat);
  // Restarted after the walk, so the interval runs from its end. A walk that throws skips this,
  // and the next caller tries again.
  timer_.Reset();
  timer_.Start();
  return true;
}

// Walks whatever the interval and waits for a running walk instead of skipping. timer_ is left
// alone, so this does not put off the next timed walk.
void BufferDirectoryUsage::Rescan(const FileLocation& first, const FileLocation& second) {
  Walk(first, second, FileLocation());
}

// valueLock_ is held only before and after the walk, so requests go on while the disk is read.
// BeginWalk and EndWalk mark both ends, which keeps what is admitted in between counted.
void BufferDirectoryUsage::Walk(const FileLocation& first, const FileLocation& second,
                                const FileLocation& flat) {
  CriticalSectionLock scan(scanLock_);
  BufferCounts::WalkStart start;
  bool posted = false;
  {
    CriticalSectionLock hold(valueLock_);
    start = counts_.BeginWalk();
    // Settled before the walk, because DropUnfound can only compare against keys the walk was told
    // to collect.
    posted = !posted_.IsEmpty();
  }
  // The keys of what it finds, while addresses hold files it may no longer find.
  const BufferTreeWalk walk = walker_->Walk(first, second, flat, posted);
  ++walks_;
  CriticalSectionLock hold(valueLock_);
  counts_.EndWalk(start, walk);
  if (posted) {
    // The number tells old entries from new: a file noted before walk 5 began carries at most 4,
    // one noted while it ran carries 5 and may have come too late to be found.
    posted_.DropUnfound(start.number, walk);
  }
  NoteMarkedLocked(walk, start.number);
  RoomFreedLocked();
}

// Gives files that the walk found marked back to the poster named there, unless posted_ knows them
// already, and marks them refused again.
void BufferDirectoryUsage::NoteMarkedLocked(const BufferTreeWalk& walk,
                                            std::uint64_t number) noexcept {
  for (const BufferTreeWalk::Marked& marked : walk.MarkedFiles()) {
    // Removed since the walk found it: the forwarder told of it under this lock, before.
    if (posted_.IsNoted(marked.key) ||
        FileAttributes::Read(marked.file) == FileAttributes::kMissing) {
      continue;
    }
    try {
      posted_.Note(marked.key, {{marked.poster, 1, marked.bytes}}, number);
      posted_.MarkRefused(marked.key, false, number);
    } catch (const std::exception&) {
      // Nobody's until the next walk.
    }
  }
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
  return counts_.PartialFiles();
}

std::uint64_t BufferDirectoryUsage::WalksForTest() {
  // walks_ belongs to scanLock_, so this waits for a running walk to end.
  CriticalSectionLock scan(scanLock_);
  return walks_;
}

// A request's share.

bool BufferDirectoryUsage::WasTakenBackLocked(const Request& request) const noexcept {
  // Losing either hold is enough: the request then counts as taken back as a whole.
  return files_.WasTakenBack(request.fileHold) || bytes_.WasTakenBack(request.hold);
}

bool BufferDirectoryUsage::WasTakenBack(std::uint64_t request) {
  CriticalSectionLock hold(valueLock_);
  return WasTakenBackLocked(RequestLocked(request));
}

// Clears both ledgers, though TakeRoom may have claimed in only one of them.
void BufferDirectoryUsage::UnclaimLocked(const Request& request) noexcept {
  files_.Unclaim(request.fileHold);
  bytes_.Unclaim(request.hold);
}

// Takes room for `files` and `bytes` together, or waits up to kRoomWait for it. Each round judges
// both ledgers under valueLock_, then either takes everything or claims what is short and sleeps
// with the lock released. False means that the request was taken back, that waiting would not help
// or that the time ran out; a stop of the service throws.
bool BufferDirectoryUsage::TakeRoom(std::uint64_t id, std::uint64_t files, std::uint64_t bytes,
                                    bool ahead, bool& waited) {
  Clock& clock = CurrentClock();
  // One deadline for all rounds, so that repeated wake-ups do not stretch the wait.
  const std::int64_t deadline = clock.DeadlineAfter(kRoomWait);
  waited = false;
  for (;;) {
    HoldEndSignal* end = nullptr;
    const Event* stop = nullptr;
    {
      CriticalSectionLock hold(valueLock_);
      Request& request = RequestLocked(id);
      end = request.end;
      stop = request.stop;
      // Tested in every round, since another request may have taken this one's holds while it
      // slept.
      if (WasTakenBackLocked(request)) {
        UnclaimLocked(request);
        return false;
      }
      // Bytes held ahead pay first: 100 bytes with 60 spare need only 40 more. A call that takes
      // bytes ahead adds to the spare and so may not draw on it.
      const std::uint64_t spare = ahead ? 0 : bytes_.Spare(request.hold);
      const std::uint64_t more = bytes > spare ? bytes - spare : 0;
      const auto judge = [&request](HoldLedger& which, HoldLedger::HoldId asking,
                                    std::uint64_t units, std::uint64_t room) {
        HoldLedger::Plan plan;
        // Nothing asked is admitted unjudged, so a request that only writes more bytes is not
        // stopped by a full file count.
        plan.admitted = units == 0;
        return plan.admitted
                   ? plan
                   : which.Judge(request.client, units, room, HoldLedger::Admission::kNow, asking);
      };
      const HoldLedger::Plan filePlan =
          judge(files_, request.fileHold, files, FileRoom(request.maxCount));
      const HoldLedger::Plan bytePlan =
          judge(bytes_, request.hold, more, ByteRoom(request.maxBytes));
      if (filePlan.admitted && bytePlan.admitted) {
        if (waited) {
          // The claim kept room for this request; once it goes, other waiters have to judge again.
          UnclaimLocked(request);
          RoomFreedLocked();
        }
        const auto tell = [&](const char* what, HoldLedger& which) {
          return [this, &which, &request, what](HoldLedger::HoldId victim,
                                                std::uint64_t units) noexcept {
            lines_.TakenBack(which.AddressOf(victim), request.client, units, what);
          };
        };
        // Carried out only when both plans stand. Doing it ledger by ledger could take back holds
        // for a request that the other ledger then refuses.
        files_.Carry(filePlan, tell("files", files_));
        bytes_.Carry(bytePlan, tell("bytes", bytes_));
        CountLocked(request, files, bytes, ahead);
        return true;
      }
      // Waiting needs both ledgers to admit now or to expect room; one that does neither ends the
      // call at once.
      const bool mayWait = (filePlan.admitted || filePlan.awaits) &&
                           (bytePlan.admitted || bytePlan.awaits) &&
                           clock.MonotonicMicroseconds() < deadline;
      if (!mayWait) {
        if (waited) {
          UnclaimLocked(request);
          RoomFreedLocked();
        }
        return false;
      }
      // What the bigger holders' reports give back as the forwarder sends them on is this
      // request's first: claimed while it waits.
      if (!filePlan.admitted) {
        files_.Claim(request.fileHold, files);
      }
      if (!bytePlan.admitted) {
        bytes_.Claim(request.hold, more);
      }
      waited = true;
      // Reset under the lock that the judgement was made under, so no change can fall between the
      // two and be wiped out unseen.
      roomFreed_.Reset();
    }
    // poll ignores a negative descriptor, so a request without an end signal or stop event just
    // never wakes on it. A wake by `end` needs no branch here, as the next round tests for it.
    pollfd polls[3] = {{roomFreed_.Descriptor(), POLLIN, 0},
                       {end != nullptr ? end->Descriptor() : -1, POLLIN, 0},
                       {stop != nullptr ? stop->Descriptor() : -1, POLLIN, 0}};
    clock.PollUntil(polls, 3, deadline);
    if (polls[2].revents != 0) {
      // The service stops: the claim goes, and the request ends as a stopped server's requests do.
      CriticalSectionLock hold(valueLock_);
      UnclaimLocked(RequestLocked(id));
      RoomFreedLocked();
      // Thrown and not answered as false, which TryReserve would log as a refusal for want of
      // room.
      throw HTTPPlugInAbortException();
    }
  }
}

// Books room that TakeRoom has just granted. Of 100 bytes with 60 spare, UseSpare covers 60 and
// AddFixed the other 40.
void BufferDirectoryUsage::CountLocked(Request& request, std::uint64_t files, std::uint64_t bytes,
                                       bool ahead) {
  if (ahead) {
    bytes_.AddSpare(request.hold, bytes);
    return;
  }
  const std::uint64_t used = bytes_.UseSpare(request.hold, bytes);
  bytes_.AddFixed(request.hold, bytes - used);
  if (request.writesIntoTree) {
    // In the walked tree at once: the buffer's own count until a walk finds them.
    counts_.Admit(files, bytes);
    // The full amount comes off the hold again, or the same bytes would count both there and in
    // counts_.
    bytes_.LowerFixed(request.hold, bytes);
  } else {
    files_.AddFixed(request.fileHold, files);
    // Files written but not yet published; PublishReport uses them up one by one.
    request.files += files;
  }
  if (files != 0 || bytes != 0) {
    bytes_.NoteUseful(request.hold);
    files_.NoteUseful(request.fileHold);
  }
}

void BufferDirectoryUsage::PublishReport(std::uint64_t id, const FileLocation& report,
                                         std::uint64_t bytes) noexcept {
  const std::uint64_t key = BufferTreeWalk::KeyOf(report);
  CriticalSectionLock hold(valueLock_);
  Request& request = RequestLocked(id);
  // A report must have been counted through TakeRoom before it is published; with none left, the
  // call changes nothing.
  if (request.files == 0) {
    return;
  }
  --request.files;
  try {
    request.published.emplace_back(key, bytes);
  } catch (const std::exception&) {
    // Not noted as this address's: it counts as the request's until it ends, then as nobody's.
    request.published.emplace_back();
    return;
  }
  // In the tree now, where a walk or the admitted count has it (also when the request was taken
  // back meanwhile, until it withdraws it); it stays the request's units meanwhile.
  request.publishedBytes += bytes;
  counts_.Publish(bytes);
  bytes_.NoteUseful(request.hold);
  files_.NoteUseful(request.fileHold);
}

// On false the published reports stay with the request, so Withdraw can still take them off.
// Release takes valueLock_ itself, hence the closed scope around the test.
bool BufferDirectoryUsage::HandOver(std::uint64_t id) noexcept {
  {
    CriticalSectionLock hold(valueLock_);
    if (WasTakenBackLocked(RequestLocked(id))) {
      return false;
    }
  }
  Release(id);
  return true;
}

// Moves the published reports from the request to its address and leaves its holds open. A second
// call finds the list empty and does nothing, so EndRequest may call it after HandOver.
void BufferDirectoryUsage::Release(std::uint64_t id) noexcept {
  CriticalSectionLock hold(valueLock_);
  Request& request = RequestLocked(id);
  if (request.published.empty()) {
    return;
  }
  const std::uint64_t files = request.published.size();
  // Its address's from now, as far as they can be noted; the rest the buffer's own count has.
  for (const auto& [key, bytes] : request.published) {
    // Key 0 stands for a report that PublishReport could not note: no address gets it, yet it is
    // part of `files`.
    if (key == 0) {
      continue;
    }
    try {
      posted_.Note(key, {{request.client, 1, bytes}}, counts_.WalksBegun());
    } catch (const std::exception&) {
      // Nobody's, as after a restart.
    }
  }
  // The ledgers and counts_ change under one lock, so no other thread sees the reports half moved.
  files_.LowerFixed(request.fileHold, files);
  bytes_.LowerFixed(request.hold, request.publishedBytes);
  counts_.Unpublish(files, request.publishedBytes);
  request.published.clear();
  request.publishedBytes = 0;
}

// For published reports that do not stay: unlike Release it takes them off counts_ and charges no
// address. It deletes no files itself.
void BufferDirectoryUsage::Withdraw(std::uint64_t id) noexcept {
  CriticalSectionLock hold(valueLock_);
  Request& request = RequestLocked(id);
  counts_.Forget(request.published.size(), request.publishedBytes);
  files_.LowerFixed(request.fileHold, request.published.size());
  bytes_.LowerFixed(request.hold, request.publishedBytes);
  counts_.Unpublish(request.published.size(), request.publishedBytes);
  request.published.clear();
  request.publishedBytes = 0;
  RoomFreedLocked();
}

std::uint64_t BufferDirectoryUsage::AheadBytes(std::uint64_t id) {
  CriticalSectionLock hold(valueLock_);
  return bytes_.Spare(RequestLocked(id).hold);
}

bool BufferDirectoryUsage::IsUseless(std::uint64_t id) {
  CriticalSectionLock hold(valueLock_);
  return bytes_.IsUseless(RequestLocked(id).hold);
}

void BufferDirectoryUsage::EndRequest(std::uint64_t id) noexcept {
  // Comes first, while the holds are still open, so that published reports pass to their address
  // before the holds close.
  Release(id);
  CriticalSectionLock hold(valueLock_);
  const Request& request = RequestLocked(id);
  // Closed before the erase, because `request` refers to the entry that the erase destroys. The id
  // is invalid afterwards.
  files_.Close(request.fileHold);
  bytes_.Close(request.hold);
  requests_.erase(id);
  RoomFreedLocked();
}
