#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Relay/ReportUpload/Buffer/ReportBufferChanges.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Holds/HoldLog.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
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
// buffer holds is nobody's). The report forwarder tells where it goes (ReportBufferChanges, which
// this implements): the container its reports are packed into counts as theirs in proportion to
// what each held (its file to the one that held most of it), a batch set aside likewise, a file
// moved aside as before; a file removed counts no more at once (Gone), so that the room it frees
// is there before the next walk. A walk drops what an address held of a file it no longer finds
// (removed by anyone else), when the file was its address's before the walk began. A request that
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
// the door is said once per network on "critical" ("Report buffer: ...", HoldLog.h).
// A request's reservation notes the moments it stored something (a report's bytes, a report
// published); IsUseless says when it stored nothing for HoldLedger::kUsefulWindow.
// A walk that fails (a FileIOError) reaches the caller and leaves the counts and the timer as they
// were, so the next call walks again.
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
  };

  // A request's share of the limits. Moved, never copied.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    // Gives back what it holds: the reports it did not publish count no more (their files are
    // dropped), those it published and neither handed over nor withdrew stay in the buffer's own
    // count, and its block ahead goes back to the free room.
    ~Reservation();

    // Counts `files` files and `bytes` written bytes more for the request: the bytes out of what
    // it holds ahead first, the rest from the free room (taking requests of other addresses back
    // as the class says, or waiting for room as it says) when the tree then holds at most the
    // limits the reservation was made under; false, with nothing counted, otherwise, and always
    // once the request was taken back. A request that writes into the tree (an upload) hands both
    // to the buffer's own count at once. Counting any is useful work.
    bool TryGrow(std::uint64_t files, std::uint64_t bytes);
    // The report `report` of `bytes` bytes that the request counted was published into the walked
    // tree: it stays the request's until it hands it over or withdraws it, and the buffer's own
    // count, which a walk may give it too, leaves it out meanwhile. Called only once it is in the
    // tree: a walk that starts before this and lists its folder before it arrives would miss it.
    // Useful work. A report the usage cannot note (memory) counts as nobody's once kept.
    void Publish(const FileLocation& report, std::uint64_t bytes) noexcept;
    // The request keeps what it published: it leaves the request's holds to count as its
    // address's (see above). False, handing nothing over, when the request was taken back: it
    // must withdraw them.
    bool HandOver() noexcept;
    // What the request published was deleted: it counts no more, from now.
    void Withdraw() noexcept;
    // What the request published and neither handed over nor withdrew counts as its address's (a
    // request that fails otherwise keeps its reports), whatever took it back.
    void Release() noexcept;
    // A ledger took the request back (see above).
    bool WasTakenBack();
    // What it holds ahead of its bytes now.
    std::uint64_t AheadBytes();
    // The request stored nothing for HoldLedger::kUsefulWindow.
    bool IsUseless();

   private:
    friend class BufferDirectoryUsage;
    Reservation(BufferDirectoryUsage& usage, std::uint64_t maxCount, std::uint64_t maxBytes,
                const ClientAddressKey& client, bool writesIntoTree, HoldEndSignal* end,
                const Event* stop, HoldLedger::HoldId fileHold, HoldLedger::HoldId hold) noexcept
        : usage_(&usage),
          maxCount_(maxCount),
          maxBytes_(maxBytes),
          client_(client),
          writesIntoTree_(writesIntoTree),
          end_(end),
          stop_(stop),
          fileHold_(fileHold),
          hold_(hold) {}
    // Under the value lock.
    bool WasTakenBackLocked() const noexcept;
    // Takes `files` files and `bytes` bytes of room for the request as the class says, waiting
    // for it when it may; `ahead` holds the bytes ahead of its work (spare), else they are written
    // (TryGrow). False when the room is refused or the request was taken back; `waited` tells
    // whether it waited for room. Raises HTTPPlugInAbortException when the stop ends a wait.
    bool Take(std::uint64_t files, std::uint64_t bytes, bool ahead, bool& waited);
    // Under the value lock: what Take counts once the room is there.
    void CountLocked(std::uint64_t files, std::uint64_t bytes, bool ahead);
    // Under the value lock: the request waits no more.
    void UnclaimLocked() noexcept;

    BufferDirectoryUsage* usage_;  // null once moved from
    std::uint64_t maxCount_;
    std::uint64_t maxBytes_;
    ClientAddressKey client_;
    bool writesIntoTree_;
    HoldEndSignal* end_;
    // The service's stop event (null: none); a wait for room ends when it is set.
    const Event* stop_;
    HoldLedger::HoldId fileHold_;
    HoldLedger::HoldId hold_;
    // Guarded by the usage's value lock: the reports it counts, not yet published, and those it
    // published and still holds (the key of each file and its bytes).
    std::uint64_t files_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> published_;
    std::uint64_t publishedBytes_ = 0;
  };

  // What an ask lacks beside what is written (TryReserve's first test): the files and the bytes
  // that would have to leave the buffer for it to fit; both 0 when it fits.
  struct Shortfall {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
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
  // outlive it too.
  std::optional<Reservation> TryReserve(const FileLocation& tree, const FileLocation& flat,
                                        std::uint64_t maxCount, std::uint64_t maxBytes,
                                        const Ask& ask, const IPAddress& client,
                                        HoldEndSignal* end = nullptr,
                                        const FileLocation& setAside = FileLocation(),
                                        const Event* stop = nullptr);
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

  // ReportBufferChanges: what the report forwarder made of the files and removed (see above).
  void Made(const std::vector<FileLocation>& from, const FileLocation& into) noexcept override;
  void Gone(const std::vector<FileLocation>& files) noexcept override;

  // What the address posted that the buffer still holds for the parent: files and bytes.
  std::pair<std::uint64_t, std::uint64_t> OwnedBy(const IPAddress& client);

  // The walked files and bytes, with those held (ahead too) and admitted since.
  std::uint64_t FileCount();
  std::uint64_t TotalBytes();
  std::uint64_t PartialFileCount();

  // The walks made so far.
  std::uint64_t WalksForTest();

 private:
  // What one address holds of a file it posted.
  struct Share {
    ClientAddressKey owner;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
  };
  // A file that addresses posted: their shares, and the walks begun when it was noted.
  struct Owned {
    std::uint64_t walksBegun = 0;
    std::vector<Share> shares;
  };
  // An address's kept holds, of files and of bytes.
  struct Owner {
    HoldLedger::HoldId files = 0;
    HoldLedger::HoldId bytes = 0;
  };

  // The key of a file: a hash of its location's text.
  static std::uint64_t KeyOf(const FileLocation& file) noexcept;
  // Under the value lock: the shares count as their owners' (kept units), or no more. Own raises
  // what making an owner's holds raises, and then counts none of them.
  void OwnLocked(const std::vector<Share>& shares);
  void DisownLocked(const std::vector<Share>& shares) noexcept;
  // Under the value lock: drops the files of `owned` that were noted before the walk that began
  // as the `walksBegun`-th and that it did not find (their keys, sorted, in `found`).
  void DropUnfoundLocked(std::uint64_t walksBegun, const std::vector<std::uint64_t>& found) noexcept;
  // Under the value lock: room may have come; waiting requests look again.
  void RoomFreedLocked() noexcept { roomFreed_.Set(); }
  // A walk as Walk says when the last is more than `interval` back (or there was none) and no
  // other thread walks; true when it walked.
  bool WalkWhenDue(const FileLocation& first, const FileLocation& second, const FileLocation& flat,
                   std::int64_t interval);
  // Counts the trees of `first` and `second` (as IsOverLimit says) and the files directly in
  // `flat` (when not empty), then stores the counts, dropping what addresses held of files it did
  // not find.
  void Walk(const FileLocation& first, const FileLocation& second, const FileLocation& flat);
  // Under the value lock: what the buffer counts outside the ledgers (walked and admitted, less the
  // reports that living requests published and still hold), and with them.
  // (what addresses hold of what they posted is theirs in the ledgers).
  std::uint64_t OutsideFiles() const noexcept;
  std::uint64_t OutsideBytes() const noexcept;
  std::uint64_t UsedFiles() const noexcept { return OutsideFiles() + files_.Total(); }
  // The bytes written (outside and written by requests), and those with what requests hold ahead.
  std::uint64_t WrittenBytes() const noexcept { return OutsideBytes() + bytes_.FixedTotal(); }
  std::uint64_t UsedBytes() const noexcept { return OutsideBytes() + bytes_.Total(); }
  // Under the value lock: the room of each ledger below the limits.
  std::uint64_t FileRoom(std::uint64_t maxCount) const noexcept;
  std::uint64_t ByteRoom(std::uint64_t maxBytes) const noexcept;
  // Under the value lock: whether `ask` is let in at the door as the class says, for a request of
  // `client`.
  bool Fits(const Ask& ask, const ClientAddressKey& client, std::uint64_t maxCount,
            std::uint64_t maxBytes) const;
  // Under the value lock: Forget.
  void ForgetLocked(std::uint64_t files, std::uint64_t bytes) noexcept;

  Mutex scanLock_;  // held while walking; guards timer_ and walks_
  Stopwatch timer_;
  std::uint64_t walks_ = 0;
  // Set whenever room may have come (a hold closed or lowered, files gone, a walk); waiting
  // requests reset it under the value lock before they look, so that none misses it.
  Event roomFreed_;
  Mutex valueLock_;  // guards the counts below
  // The walks begun (a walk begins under the value lock).
  std::uint64_t walksBegun_ = 0;
  // Bytes and files admitted (ended reservations, bytes written into the tree) that no finished
  // walk saw.
  std::uint64_t admitted_ = 0;
  std::uint64_t admittedFiles_ = 0;
  // The reports that living requests published and hold: walks and the admitted count may count
  // them too, and leave them out.
  std::uint64_t publishedFiles_ = 0;
  std::uint64_t publishedBytes_ = 0;
  // What requests hold, per client address: files (reports written and published) and bytes
  // (ahead as spare units, written and published as fixed ones); and what addresses posted that
  // the buffer holds for the parent (kept units).
  HoldLedger files_;
  HoldLedger bytes_;
  // The files addresses posted, by key; each owner's kept holds; what they hold in all.
  std::unordered_map<std::uint64_t, Owned> owned_;
  std::map<ClientAddressKey, Owner> owners_;
  std::uint64_t ownedFiles_ = 0;
  std::uint64_t ownedBytes_ = 0;
  HoldLog said_{"Report buffer"};
  std::uint64_t fileCount_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::uint64_t partialFileCount_ = 0;
};

// Adds every file below `directory` to the counts: 1 and its size each, and 1 to `partialFiles`
// when its name starts with "_".
// Sub-directories are walked (without recursion, however deep); a symbolic link to a directory is
// not entered, so a link to a parent cannot make the walk endless. A directory that does not exist
// adds nothing. Raises the walk's FileIOError.
void CountDirectoryTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& bytes,
                        std::uint64_t& partialFiles);
