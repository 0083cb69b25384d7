#pragma once
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Relay/ReportUpload/Buffer/BufferCounts.h"
#include "Relay/ReportUpload/Buffer/BufferLines.h"
#include "Relay/ReportUpload/Buffer/BufferReservation.h"
#include "Relay/ReportUpload/Buffer/BufferTreeWalk.h"
#include "Relay/ReportUpload/Buffer/BufferTreeWalker.h"
#include "Relay/ReportUpload/Buffer/PostedByAddress.h"
#include "Relay/ReportUpload/Buffer/ReportBufferChanges.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Stopwatch.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The usage of a buffer directory tree: its file count, byte total and count of partial files
// (names starting with "_"), re-counted at most once every kRescanInterval, and whether it is over
// its limits. The counts are 0 until the first IsOverLimit, which always walks. Every file counts
// at its size (a partial upload too: what it declares to come is not held for it).
// Requests that store hold a Reservation (TryReserve): a hold of the usage's ledger of files and
// one of its ledger of bytes (HoldLedger.h), through which they count what they write as they write
// it, each unit once. A report, whose file lies outside the walk until it is published, counts as
// the request's (a file, and its bytes as fixed units) while it is written, and still while it is
// published and its request may take it back (Publish: the walk and the buffer's own count may
// find it too, and the usage takes it off them while its request holds it). When the request keeps
// it (HandOver, or Release as it ends) it counts as its address's, by prefix levels, until the
// parent has it: a kept hold of each ledger, never taken back, in memory (after a restart what the
// buffer holds is nobody's, but for the reports set aside whose names carry their poster,
// PosterNameMark.h: each walk charges such a file that nobody holds to its poster again). The
// report forwarder tells where it goes (ReportBufferChanges, which this implements): the
// container its reports are packed into counts as theirs in proportion to what each held (its
// file to the one that held most of it), each part of a container repacked as the posters of its
// own reports (Repacked; as the whole where they are not known one by one), a batch set aside
// likewise, a file moved aside as before;
// every file it makes counts at once in the buffer's count, whoever's it is, and a file removed
// counts no more at once (Moved; the bytes of one that nobody held, not known then, until the next
// walk), so that the room it frees is there before the next walk. A walk drops what an address
// held of a file it no longer finds (removed by anyone else), when the file was its address's
// before the walk began.
// Refused reports (Refused: set aside, held apart by the forwarder after a refusal of one network's
// reports, or left out where they lie at the set-aside bound) count
// so for the network (widest level) of each address that holds them, and that network is the one
// refused at the door, before the ledgers are asked, by how much it holds of them
// (RefusedPosterRule.h): once that reaches half of either limit (the set-aside bound,
// SetAsideBatches.h), and, while any of them is left out or what it asks would bring the buffer
// into its last eighth (HoldLedger::Reserve of each limit), when it holds at least half of the
// most any network holds, files or bytes; so the networks holding most of what the parent refuses
// are refused first, never one holding less than one let in, and reports the parent refuses for
// good never take the room of another network, nor of the relay's own machine. A request that
// took it back (Withdraw), or dropped it unpublished, counts it no more. Uploads, whose partial
// files lie in the walked tree, count each written byte and file in the buffer's own count at
// once, until a walk that starts after it was counted (a write under way when a walk starts is
// missed by it: one write's bytes at most).
// The ledgers judge every ask (HoldLedger::Judge): a request is refused at its door when what it
// declares would not fit beside what the buffer holds written, nor, under contention, beside what
// it holds with what the ledgers would take back for it or what the reports of networks that
// would still hold strictly more give back as they go on (nothing is taken then); so under
// contention the network that has most in the buffer is refused first. It then holds ahead of its
// body one block at most (kBlockBytes, or its body's length when smaller) as spare units, so that
// a head alone holds almost nothing, and takes the rest from the free room as it writes it
// (Reservation::TryGrow). Room is shared among client addresses by the ledgers' max-min rule: any
// room nobody else asks for, and, under contention, a request short of room (to begin or to grow)
// takes back requests of the address (by prefix levels) holding the most, counting what each
// address posted, while that address would still hold strictly more than the asker's with what it
// asks, whatever those requests do: blocks held ahead, reports written or published. When what may
// be taken back falls short but the reports of such addresses cover the rest as they go on, the
// request waits for that room up to kRoomWait, claiming it (HoldLedger::Claim), so that the room
// the forwarder frees goes first to the network holding least; at the wait's end it is refused.
// The wait ends at once when the service stops (the request's stop event): the request is then
// ended as the server's stop ends a plug-in's request elsewhere (HTTPPlugInAbortException, from
// TryReserve or TryGrow), unanswered, having given back what the wait claimed.
// A request taken back gives back all it held at once, so the asker goes on now (the buffer may
// hold the files of the request taken back, over its limits, for the moment that request takes to
// end: its end signal wakes it), grows no more (TryGrow refuses, HandOver too), and ends with the
// refusal's answer, taking back what it published (Withdraw). Each take-back and each refusal at
// the door is said once per network on "critical" ("Report buffer: ...", BufferLines.h), with its
// true cause: a request whose declared size does not fit beside what is written, or one that only
// what others hold stood in the way of.
// A request's reservation notes the moments it stored something (a report's bytes, a report
// published); IsUseless says when it stored nothing for HoldLedger::kUsefulWindow.
// A walk that fails (a FileIOError) reaches the caller and leaves the counts and the timer as they
// were, so the next call walks again.
// Its jobs, each a class of its own under the usage's value lock: the walk of the trees
// (BufferTreeWalk.h, through a BufferTreeWalker), the counts outside the ledgers (BufferCounts.h),
// what each address posted (PostedByAddress.h) and the lines it says (BufferLines.h); each
// request's share and its waits are the usage's own ("A request's share" below), which the
// request reaches through its reservation (BufferReservation.h), a handle that reads nothing of
// the usage but these calls.
// Costs: about 100 bytes of memory for each report an address handed over while it waits in the
// buffer; a walk collects one 8-byte key per file while addresses hold any.
// Threads: any. IsOverLimit never waits for another thread's walk: a thread that finds a walk
// running answers from the stored counts. Walks run under the scan lock alone; the value lock is
// held only to store or read the counts, and guards the reservations' counts and the ledgers too.
// A request that waits for room waits on the clock (CurrentClock) with no lock held.
class BufferDirectoryUsage : public ReportBufferChanges {
 public:
  static constexpr std::int64_t kRescanInterval = 5'000'000;
  // The longest a request waits for room that the reports of bigger holders give back.
  static constexpr std::int64_t kRoomWait = 5'000'000;
  // A reservation that the counts refuse walks again first when the last walk is older: under
  // load, reports leave the buffer (packed, forwarded) within a second or two.
  static constexpr std::int64_t kRecheckInterval = 250'000;
  // The most a request holds ahead of its bytes.
  static constexpr std::uint64_t kBlockBytes = 64 * 1024;

  // What a request asks of the buffer when it begins (TryReserve).
  struct Ask {
    // Must fit beside what the buffer holds (walked, admitted and held by requests), counting what
    // may be taken back for it, or the request is refused; nothing is held for them: one file and
    // the declared length for a report, the file and its total for a new upload, nothing for a
    // chunk of an upload that has begun.
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    // The length of its body, of which it holds a block at most ahead.
    std::uint64_t bodyBytes = 0;
    // Its bytes land in the walked tree as it writes them (an upload's partial file).
    bool writesIntoTree = false;
    // Its caller says a refusal for what is written itself (report intake's lines): the usage
    // then says only refusals for shares (BufferLines.h).
    bool sizeSaidByCaller = false;
  };

  // A request's share of the limits (BufferReservation.h).
  using Reservation = BufferReservation;

  // What an ask lacks beside what is written (TryReserve's first test): the files and the bytes
  // that would have to leave the buffer for it to fit; both 0 when it fits.
  struct Shortfall {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
  };

  // Walks its trees with `walker` (the disk's unless a test gives one), which must outlive it.
  explicit BufferDirectoryUsage(BufferTreeWalker& walker = BufferTreeWalker::OnDisk()) noexcept
      : walker_(&walker) {}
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
  // Lets a request of `client` begin as `ask` says: walks, when due, the tree of `tree`, the tree
  // of `setAside` when it is not empty (the report buffer's batches set aside, which count against
  // its limits) and the files directly in `flat` (those first, so that a file moved from there
  // into a tree meanwhile is counted twice rather than never); then, when the ask fits as the
  // class says, holds its block ahead out of the free room, taking requests of other addresses
  // back for it as far as the class lets it. When either fails, walks again if the last walk is
  // more than kRecheckInterval back (what was forwarded meanwhile is gone) and decides again; none
  // otherwise. `end`, the request's signal (HTTPRequestParameters::HoldEnd), is ended when a
  // ledger takes the request back, and must outlive the reservation; `stop`, the service's stop
  // event (HTTPRequestParameters::StopEvent), ends a wait for room as the class says, and must
  // outlive it too. `forRefusedPosts`, when given, tells whether a refusal was for what its network
  // holds of reports the parent refuses.
  std::optional<Reservation> TryReserve(const FileLocation& tree, const FileLocation& flat,
                                        std::uint64_t maxCount, std::uint64_t maxBytes,
                                        const Ask& ask, const IPAddress& client,
                                        HoldEndSignal* end = nullptr,
                                        const FileLocation& setAside = FileLocation(),
                                        const Event* stop = nullptr,
                                        bool* forRefusedPosts = nullptr);
  // The reading of a report buffer that TryReserve keeps: walks, when due, the trees of `tree` and
  // `setAside` and the files directly in `flat` as TryReserve does, then ExceedsLimits. Whoever
  // reads a usage that admits reports reads it so: a walk of other folders would store counts that
  // admission then trusts until the next walk.
  bool IsReportBufferOverLimit(const FileLocation& tree, const FileLocation& flat,
                               std::uint64_t maxCount, std::uint64_t maxBytes,
                               const FileLocation& setAside = FileLocation());
  // What `ask` lacks beside the stored counts and what requests hold written, as Shortfall says.
  Shortfall ShortOf(std::uint64_t maxCount, std::uint64_t maxBytes, const Ask& ask);
  // A file of the walked tree with `bytes` bytes was removed (a begun upload taken back): it
  // counts no more from now (a walk under way that found it counts it until the next).
  void Forget(std::uint64_t files, std::uint64_t bytes) noexcept;
  // Walks now, as IsOverLimit would.
  void Rescan(const FileLocation& first, const FileLocation& second);

  // ReportBufferChanges: what the report forwarder made of the files and removed, what holds
  // refused reports, and whose a file is (see above).
  void Moved(const std::vector<FileLocation>& from,
             const std::vector<FileLocation>& into) noexcept override;
  void Repacked(const FileLocation& from, const std::vector<FileLocation>& into,
                const std::vector<std::size_t>& reports) noexcept override;
  void Refused(const FileLocation& file, bool leftOut) noexcept override;
  std::optional<ClientAddressKey> PosterOf(const FileLocation& file) noexcept override;
  std::vector<ClientAddressKey> PostersOf(const FileLocation& file) noexcept override;

  // What the address posted that the buffer still holds for the parent: files and bytes.
  std::pair<std::uint64_t, std::uint64_t> OwnedBy(const IPAddress& client);
  // What the network (widest level) of the address holds of reports the parent refuses.
  PostedByAddress::Refused RefusedOf(const IPAddress& client);

  // The walked files and bytes, with those held (ahead too) and admitted since.
  std::uint64_t FileCount();
  std::uint64_t TotalBytes();
  std::uint64_t PartialFileCount();

  // The walks made so far.
  std::uint64_t WalksForTest();

  // A request's share: what its reservation (BufferReservation.h) does, each operation as the
  // reservation's of that name says, for the request of `request` (the id TryReserve made the
  // reservation with). TakeRoom takes `files` files and `bytes` bytes of room for the request as
  // the class says, waiting for it when it may; `ahead` holds the bytes ahead of its work (spare),
  // else they are written (TryGrow). False when the room is refused or the request was taken
  // back; `waited` tells whether it waited for room. Raises HTTPPlugInAbortException when the
  // stop ends a wait. EndRequest releases what it published and closes its holds; the id is
  // unknown from then on.
  bool TakeRoom(std::uint64_t request, std::uint64_t files, std::uint64_t bytes, bool ahead,
                bool& waited);
  void PublishReport(std::uint64_t request, const FileLocation& report,
                     std::uint64_t bytes) noexcept;
  bool HandOver(std::uint64_t request) noexcept;
  void Withdraw(std::uint64_t request) noexcept;
  void Release(std::uint64_t request) noexcept;
  bool WasTakenBack(std::uint64_t request);
  std::uint64_t AheadBytes(std::uint64_t request);
  bool IsUseless(std::uint64_t request);
  void EndRequest(std::uint64_t request) noexcept;

 private:
  // A request's share as TryReserve made it, and what it counts: the reports it counted, not yet
  // published, and those it published and still holds (the key of each file and its bytes; key 0:
  // not noted). Under the value lock.
  struct Request {
    std::uint64_t maxCount = 0;
    std::uint64_t maxBytes = 0;
    ClientAddressKey client;
    bool writesIntoTree = false;
    HoldEndSignal* end = nullptr;
    const Event* stop = nullptr;
    HoldLedger::HoldId fileHold = 0;
    HoldLedger::HoldId hold = 0;
    std::uint64_t files = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> published;
    std::uint64_t publishedBytes = 0;
  };

  // Under the value lock: the request's share; a ledger took it back; it waits no more; what
  // TakeRoom counts once the room is there.
  Request& RequestLocked(std::uint64_t request) { return requests_.at(request); }
  bool WasTakenBackLocked(const Request& request) const noexcept;
  void UnclaimLocked(const Request& request) noexcept;
  void CountLocked(Request& request, std::uint64_t files, std::uint64_t bytes, bool ahead);

  // Under the value lock: room may have come; waiting requests look again.
  void RoomFreedLocked() noexcept { roomFreed_.Set(); }
  // A walk as Walk says when the last is more than `interval` back (or there was none) and no
  // other thread walks; true when it walked.
  bool WalkWhenDue(const FileLocation& first, const FileLocation& second, const FileLocation& flat,
                   std::int64_t interval);
  // Walks the trees of `first` and `second` (as IsOverLimit says) and the files directly in `flat`
  // (when not empty), then stores the counts, dropping what addresses held of files it did not
  // find.
  void Walk(const FileLocation& first, const FileLocation& second, const FileLocation& flat);
  // Under the value lock: what the buffer counts outside the ledgers, and with them.
  std::uint64_t OutsideFiles() const noexcept { return counts_.OutsideFiles(posted_.Files()); }
  std::uint64_t OutsideBytes() const noexcept { return counts_.OutsideBytes(posted_.Bytes()); }
  std::uint64_t UsedFiles() const noexcept { return OutsideFiles() + files_.Total(); }
  // The bytes written (outside and written by requests), and those with what requests hold ahead.
  std::uint64_t WrittenBytes() const noexcept { return OutsideBytes() + bytes_.FixedTotal(); }
  std::uint64_t UsedBytes() const noexcept { return OutsideBytes() + bytes_.Total(); }
  // Under the value lock: the room of each ledger below the limits.
  std::uint64_t FileRoom(std::uint64_t maxCount) const noexcept;
  std::uint64_t ByteRoom(std::uint64_t maxBytes) const noexcept;
  // Under the value lock: why a request of `client` is refused as a poster of refused reports, as
  // the class says; none when it is not.
  std::optional<BufferLines::PosterRefusal> RefusedPoster(const ClientAddressKey& client,
                                                          const Ask& ask, std::uint64_t maxCount,
                                                          std::uint64_t maxBytes) const;
  // Under the value lock: the file of `key` left the buffer's trees; it counts no more.
  void RemovedLocked(std::uint64_t key) noexcept;
  // Under the value lock: the files of `walk` (number `number`) whose names carry their poster
  // and that nobody holds count as their posters' refused reports.
  void NoteMarkedLocked(const BufferTreeWalk& walk, std::uint64_t number) noexcept;
  // Under the value lock: whether `ask` is let in at the door as the class says, for a request of
  // `client`.
  bool Fits(const Ask& ask, const ClientAddressKey& client, std::uint64_t maxCount,
            std::uint64_t maxBytes) const;

  BufferTreeWalker* walker_;
  Mutex scanLock_;  // held while walking; guards timer_ and walks_
  Stopwatch timer_;
  std::uint64_t walks_ = 0;
  // Set whenever room may have come (a hold closed or lowered, files gone, a walk); waiting
  // requests reset it under the value lock before they look, so that none misses it.
  Event roomFreed_;
  Mutex valueLock_;  // guards what follows
  // What requests hold, per client address: files (reports written and published) and bytes
  // (ahead as spare units, written and published as fixed ones); and what addresses posted that
  // the buffer holds for the parent (kept units, posted_).
  HoldLedger files_;
  HoldLedger bytes_;
  BufferCounts counts_;
  PostedByAddress posted_{files_, bytes_};
  BufferLines lines_;
  // The requests' shares, by the id of each one's hold of files.
  std::unordered_map<std::uint64_t, Request> requests_;
};
