#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

class BufferTreeWalk;

// What each client address posted that a buffer still holds for the parent: the files by key
// (BufferTreeWalk::KeyOf), what each address holds of each, and each address's kept holds of the
// buffer's two ledgers (HoldLedger::OpenKept, of files and of bytes), so that it counts as that
// address's in every judgement until the parent has it. A key holds one file's shares: noting it
// again replaces what it held, so a name used again never counts twice. A file may hold reports
// the parent refused as one network's (MarkRefused): set aside, held apart by the forwarder, or
// left out where it lies at the set-aside bound; what its addresses hold of it then counts also as
// refused for the network of each, at the widest level (RefusedIn), through every note of it, until
// it leaves. In memory only: after a restart what the buffer holds is nobody's until a walk notes
// it again (a set-aside report whose name carries its poster, PosterNameMark.h). Costs: about 100
// bytes for each file an address holds, and about 24 more for each report of a container packed
// here. Threads: none; its owner's lock guards every call, and the ledgers too.
class PostedByAddress {
 public:
  // What one address holds of a file.
  struct Share {
    ClientAddressKey owner;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
  };
  // What the addresses of a network hold of files of refused reports, and how many of those
  // files it has a share of were left out at the set-aside bound.
  struct Refused {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t leftOutFiles = 0;
  };

  // Borrows the ledgers, which must outlive it.
  PostedByAddress(HoldLedger& files, HoldLedger& bytes) noexcept : files_(&files), bytes_(&bytes) {}
  PostedByAddress(const PostedByAddress&) = delete;
  PostedByAddress& operator=(const PostedByAddress&) = delete;

  // The file of `key` holds `shares` from now, noted during the walk of number `walk` (the walks
  // begun so far): what it held before counts no more. Raises what making an address's holds
  // raises (memory), and the file is then nobody's.
  void Note(std::uint64_t key, const std::vector<Share>& shares, std::uint64_t walk);
  // The file of `into`, of `size` bytes, holds what the files of `from` held, noted as Note says:
  // each address as much of it as it held of them in proportion, the file itself (and what the
  // division leaves) to the one that held most. It keeps their reports in order, each with its
  // poster and bytes (a file nobody held adds none), so that a part of it counts as the posters
  // of its own reports (Parted). False, noting nothing, when none of them was anyone's. Raises as
  // Note.
  bool Merge(const std::vector<std::uint64_t>& from, std::uint64_t into, std::uint64_t size,
             std::uint64_t walk);
  // A file made of some of a container's reports, in order.
  struct Part {
    std::uint64_t key = 0;
    std::uint64_t bytes = 0;
    std::size_t sections = 0;
  };
  // The container of `from` was parted into `into`, its reports in order: each part counts as
  // the posters of its own reports, in proportion, in its own size, noted as Note says. False,
  // noting nothing, when the container's reports are not known one by one or the parts do not
  // hold as many (Merge then charges each part as the whole). Raises as Note.
  bool Parted(std::uint64_t from, const std::vector<Part>& into, std::uint64_t walk);
  // The file of `key` left the buffer: what it held counts no more, and is added to `files` and
  // `bytes` (nothing for a file nobody held).
  void Remove(std::uint64_t key, std::uint64_t& files, std::uint64_t& bytes) noexcept;
  // Drops the files noted before the walk of number `walk` began that it did not find (removed by
  // another hand): a file noted while that walk ran may lie where it had looked already.
  void DropUnfound(std::uint64_t walk, const BufferTreeWalk& found) noexcept;
  // The file of `key` holds reports the parent refused as one network's, set aside, held apart or
  // (`leftOut`) left out where it lies (a file left out stays so); its shares count so from now,
  // and so do those a later Note or Merge gives it (the forwarder tells the set-aside copy's shares
  // after it is marked). Raises what noting raises (memory), and the file is then not marked.
  void MarkRefused(std::uint64_t key, bool leftOut, std::uint64_t walk);
  // Whether the file of `key` is noted (holds shares, or is marked).
  bool IsNoted(std::uint64_t key) const noexcept { return posted_.contains(key); }
  // The address that holds the file of `key` (its file share); none when it is nobody's.
  std::optional<ClientAddressKey> PosterOf(std::uint64_t key) const noexcept;
  // The addresses that hold shares of the file of `key`, each once; none when it is nobody's.
  std::vector<ClientAddressKey> PostersOf(std::uint64_t key) const;
  // What the addresses of `network` (a widest-level one) hold of refused reports.
  Refused RefusedIn(const AddressNetworks::Network& network) const noexcept;
  // The most files and the most bytes of refused reports any one network holds (each its own
  // most), and the files left out at the set-aside bound in all.
  Refused MostRefused() const noexcept;

  bool IsEmpty() const noexcept { return posted_.empty(); }
  // What the address holds: files and bytes.
  std::pair<std::uint64_t, std::uint64_t> Of(const ClientAddressKey& address) const;
  // What every address holds.
  std::uint64_t Files() const noexcept { return filesTotal_; }
  std::uint64_t Bytes() const noexcept { return bytesTotal_; }

 private:
  // One report of a container, and whose it is.
  struct Section {
    ClientAddressKey owner;
    std::uint64_t bytes = 0;
  };
  // A file's shares, the walks begun when it was noted, whether it holds refused reports, and the
  // reports of a container made here (none for a file of one report: its shares say it).
  enum class Refusal { kNone, kSetAside, kLeftOut };
  struct Posted {
    std::uint64_t walk = 0;
    std::vector<Share> shares;
    Refusal refusal = Refusal::kNone;
    std::vector<Section> sections;
  };
  // An address's kept holds.
  struct Owner {
    HoldLedger::HoldId files = 0;
    HoldLedger::HoldId bytes = 0;
  };

  // The reports of the file of `key`, in order: those kept, else one for each share; none for a
  // file nobody holds.
  std::vector<Section> SectionsOf(std::uint64_t key) const;
  // What each address holds of a file of `size` bytes made of `sections` (Merge's rule).
  static std::vector<Share> SharesOf(const std::vector<Section>& sections, std::uint64_t size);
  // Notes the file of `key` as made of `sections` (Note), keeping them.
  void NoteSections(std::uint64_t key, std::vector<Section> sections, std::uint64_t size,
                    std::uint64_t walk);
  // The shares count as their owners' (kept units), or no more. Own raises what making an
  // owner's holds raises, and then counts none of them.
  void Own(const std::vector<Share>& shares);
  void Disown(const std::vector<Share>& shares) noexcept;
  // The shares of a marked file count as refused for their networks, or no more. A file whose
  // count cannot be made (memory) is no longer marked.
  void CountRefused(Posted& posted) noexcept;
  void UncountRefused(const Posted& posted) noexcept;

  HoldLedger* files_;
  HoldLedger* bytes_;
  std::unordered_map<std::uint64_t, Posted> posted_;
  std::map<ClientAddressKey, Owner> owners_;
  // By widest network, those holding any.
  std::map<AddressNetworks::Network, Refused> refused_;
  std::uint64_t filesTotal_ = 0;
  std::uint64_t bytesTotal_ = 0;
};
