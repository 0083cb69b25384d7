/*
 * Keeps the shares of each buffered file in step with three things derived from them: the kept
 * holds in the two ledgers, the running totals, and the refused sums by network. New shares pass
 * through Note, which takes the old ones out with UncountRefused and Disown and then puts the new
 * ones in with Own and CountRefused. Merge and Parted work out shares from a container's sections
 * and end in Note too, while Remove and DropUnfound do the taking out alone. Shares must be taken
 * out before they are cleared, as the amounts to subtract are read from them.
 */
#include "Relay/ReportUpload/Buffer/PostedByAddress.h"

#include <algorithm>

#include "Relay/ReportUpload/Buffer/BufferTreeWalk.h"

// Works in two passes so that a failure leaves no share counted: the first makes the missing
// holds, which may raise, and the second adds the amounts. An owner already known, or met twice in
// the list, keeps the holds it has.
void PostedByAddress::Own(const std::vector<Share>& shares) {
  for (const Share& share : shares) {
    const auto [found, made] = owners_.try_emplace(share.owner);
    Owner& owner = found->second;
    try {
      if (made) {
        owner.files = files_->OpenKept(share.owner);
        owner.bytes = bytes_->OpenKept(share.owner);
      }
    } catch (...) {
      files_->Close(owner.files);
      owners_.erase(found);
      throw;
    }
  }
  // Nothing raises from here.
  for (const Share& share : shares) {
    const Owner& owner = owners_.at(share.owner);
    files_->AddFixed(owner.files, share.files);
    bytes_->AddFixed(owner.bytes, share.bytes);
    filesTotal_ += share.files;
    bytesTotal_ += share.bytes;
  }
}

void PostedByAddress::Disown(const std::vector<Share>& shares) noexcept {
  for (const Share& share : shares) {
    const auto found = owners_.find(share.owner);
    if (found == owners_.end()) {
      continue;
    }
    const Owner& owner = found->second;
    // The totals fall by what the ledger reports as lowered, not by the share itself, so they
    // follow the ledger.
    filesTotal_ -= files_->LowerFixed(owner.files, share.files);
    bytesTotal_ -= bytes_->LowerFixed(owner.bytes, share.bytes);
    // An owner stays listed while either ledger still holds something for it. The lookup is made
    // anew for each share, so a second share of an owner erased here is skipped.
    if (files_->Fixed(owner.files) == 0 && bytes_->Fixed(owner.bytes) == 0) {
      files_->Close(owner.files);
      bytes_->Close(owner.bytes);
      owners_.erase(found);
    }
  }
}

void PostedByAddress::CountRefused(Posted& posted) noexcept {
  if (posted.refusal == Refusal::kNone) {
    return;
  }
  // Each network's entry is made before any sum changes. If memory runs out, the mark is cleared,
  // which keeps UncountRefused from later subtracting amounts that were never added.
  try {
    for (const Share& share : posted.shares) {
      refused_.try_emplace(AddressNetworks::WidestOf(share.owner));
    }
  } catch (const std::exception&) {
    posted.refusal = Refusal::kNone;
    return;
  }
  for (const Share& share : posted.shares) {
    Refused& refused = refused_.at(AddressNetworks::WidestOf(share.owner));
    refused.files += share.files;
    refused.bytes += share.bytes;
    refused.leftOutFiles += posted.refusal == Refusal::kLeftOut ? 1 : 0;
  }
}

void PostedByAddress::UncountRefused(const Posted& posted) noexcept {
  if (posted.refusal == Refusal::kNone) {
    return;
  }
  for (const Share& share : posted.shares) {
    const auto found = refused_.find(AddressNetworks::WidestOf(share.owner));
    if (found == refused_.end()) {
      continue;
    }
    Refused& refused = found->second;
    // Clamped because the sums are unsigned: with 3 files left and a share of 5, 3 are subtracted
    // and the sum stops at 0.
    refused.files -= std::min(refused.files, share.files);
    refused.bytes -= std::min(refused.bytes, share.bytes);
    if (posted.refusal == Refusal::kLeftOut && refused.leftOutFiles != 0) {
      --refused.leftOutFiles;
    }
    if (refused.files == 0 && refused.bytes == 0 && refused.leftOutFiles == 0) {
      refused_.erase(found);
    }
  }
}

void PostedByAddress::Note(std::uint64_t key, const std::vector<Share>& shares,
                           std::uint64_t walk) {
  Posted& posted = posted_[key];
  // The refusal is left as it is, so a mark set earlier is applied to the new shares by
  // CountRefused below.
  UncountRefused(posted);
  Disown(posted.shares);
  posted.shares.clear();
  posted.sections.clear();
  posted.walk = walk;
  try {
    Own(shares);
  } catch (...) {
    posted_.erase(key);
    throw;
  }
  posted.shares = shares;
  CountRefused(posted);
}

// A file may be marked before it is noted: its entry then has no shares, adds nothing to the sums,
// and a later Note fills it. An entry already there keeps the walk it was noted in.
void PostedByAddress::MarkRefused(std::uint64_t key, bool leftOut, std::uint64_t walk) {
  const auto [found, made] = posted_.try_emplace(key);
  Posted& posted = found->second;
  if (made) {
    posted.walk = walk;
  }
  if (posted.refusal == Refusal::kLeftOut && !leftOut) {
    return;  // left out at the bound still: posted again, its refusal stays as it was
  }
  // Taken out under the old refusal and put in under the new one, since leftOutFiles moves for
  // kLeftOut alone.
  UncountRefused(posted);
  posted.refusal = leftOut ? Refusal::kLeftOut : Refusal::kSetAside;
  CountRefused(posted);
}

std::optional<ClientAddressKey> PostedByAddress::PosterOf(std::uint64_t key) const noexcept {
  const auto found = posted_.find(key);
  if (found != posted_.end()) {
    for (const Share& share : found->second.shares) {
      if (share.files != 0) {
        return share.owner;
      }
    }
  }
  return std::nullopt;
}

std::vector<ClientAddressKey> PostedByAddress::PostersOf(std::uint64_t key) const {
  std::vector<ClientAddressKey> posters;
  const auto found = posted_.find(key);
  if (found != posted_.end()) {
    for (const Share& share : found->second.shares) {
      if (std::find(posters.begin(), posters.end(), share.owner) == posters.end()) {
        posters.push_back(share.owner);
      }
    }
  }
  return posters;
}

PostedByAddress::Refused PostedByAddress::RefusedIn(
    const AddressNetworks::Network& network) const noexcept {
  const auto found = refused_.find(network);
  return found == refused_.end() ? Refused() : found->second;
}

PostedByAddress::Refused PostedByAddress::MostRefused() const noexcept {
  Refused most;
  for (const auto& [network, refused] : refused_) {
    most.files = std::max(most.files, refused.files);
    most.bytes = std::max(most.bytes, refused.bytes);
    most.leftOutFiles += refused.leftOutFiles;
  }
  return most;
}

std::vector<PostedByAddress::Section> PostedByAddress::SectionsOf(std::uint64_t key) const {
  const auto found = posted_.find(key);
  if (found == posted_.end()) {
    return {};
  }
  if (!found->second.sections.empty()) {
    return found->second.sections;
  }
  // With no sections kept, each share stands for one section, so files noted by Note alone can
  // still be merged.
  std::vector<Section> sections;
  for (const Share& share : found->second.shares) {
    sections.push_back({share.owner, share.bytes});
  }
  return sections;
}

std::vector<PostedByAddress::Share> PostedByAddress::SharesOf(const std::vector<Section>& sections,
                                                              std::uint64_t size) {
  // What each address held of the sections, summed; the file counts the same way, in its size.
  std::map<ClientAddressKey, std::uint64_t> held;
  std::uint64_t total = 0;
  for (const Section& section : sections) {
    held[section.owner] += section.bytes;
    total += section.bytes;
  }
  std::vector<Share> shares;
  if (held.empty()) {
    return shares;
  }
  std::size_t most = 0;
  std::uint64_t given = 0;
  for (const auto& [owner, bytes] : held) {
    // Rounded down, with the product in 128 bits because size times bytes can pass 64. For a size
    // of 100 and held bytes of 100 and 200, the shares are 33 and 66; the 1 left over goes to the
    // second, making 67.
    const std::uint64_t share =
        total == 0 ? 0
                   : static_cast<std::uint64_t>(static_cast<unsigned __int128>(size) * bytes / total);
    // Strictly greater, so on a tie the first owner in key order keeps the file and the remainder.
    // When the sections have no bytes, that owner gets the whole size.
    if (!shares.empty() && share > shares[most].bytes) {
      most = shares.size();
    }
    shares.push_back({owner, 0, share});
    given += share;
  }
  // The file, and what the division left over, to the one that held most of it.
  shares[most].files = 1;
  shares[most].bytes += size - std::min(size, given);
  return shares;
}

void PostedByAddress::NoteSections(std::uint64_t key, std::vector<Section> sections,
                                   std::uint64_t size, std::uint64_t walk) {
  // Note comes first because it clears the sections of the entry. If it raises, the entry is gone
  // and no sections are stored.
  Note(key, SharesOf(sections, size), walk);
  // A file of one section needs none: its shares say it.
  if (sections.size() > 1) {
    posted_.at(key).sections = std::move(sections);
  }
}

// The sections are copied out before anything is noted, so `into` may also be one of `from`. The
// source files stay noted here and go on counting until they are removed.
bool PostedByAddress::Merge(const std::vector<std::uint64_t>& from, std::uint64_t into,
                            std::uint64_t size, std::uint64_t walk) {
  std::vector<Section> sections;
  for (const std::uint64_t part : from) {
    const std::vector<Section> of = SectionsOf(part);
    sections.insert(sections.end(), of.begin(), of.end());
  }
  if (sections.empty()) {
    return false;
  }
  NoteSections(into, std::move(sections), size, walk);
  return true;
}

bool PostedByAddress::Parted(std::uint64_t from, const std::vector<Part>& into,
                             std::uint64_t walk) {
  const std::vector<Section> sections = SectionsOf(from);
  std::size_t counted = 0;
  for (const Part& part : into) {
    counted += part.sections;
  }
  // The parts must use up the sections exactly, or the slices below would run past the end or
  // leave some out: 5 sections fit parts of 2 and 3, not of 2 and 2.
  if (sections.empty() || counted != sections.size()) {
    return false;
  }
  auto next = sections.begin();
  for (const Part& part : into) {
    const auto end = next + static_cast<std::ptrdiff_t>(part.sections);
    // Each part is noted by itself, so if one raises, the parts before it stay noted.
    NoteSections(part.key, std::vector<Section>(next, end), part.bytes, walk);
    next = end;
  }
  return true;
}

void PostedByAddress::Remove(std::uint64_t key, std::uint64_t& files,
                             std::uint64_t& bytes) noexcept {
  const auto found = posted_.find(key);
  if (found == posted_.end()) {
    return;
  }
  // Added to the caller's counters without resetting them, so one pair can sum several removals.
  for (const Share& share : found->second.shares) {
    files += share.files;
    bytes += share.bytes;
  }
  UncountRefused(found->second);
  Disown(found->second.shares);
  posted_.erase(found);
}

void PostedByAddress::DropUnfound(std::uint64_t walk, const BufferTreeWalk& found) noexcept {
  for (auto posted = posted_.begin(); posted != posted_.end();) {
    // A file noted in this walk or a later one stays without being looked up. One noted in walk 4
    // is dropped by walk 5 only if that walk did not find it.
    if (posted->second.walk < walk && !found.Found(posted->first)) {
      UncountRefused(posted->second);
      Disown(posted->second.shares);
      posted = posted_.erase(posted);
    } else {
      ++posted;
    }
  }
}

std::pair<std::uint64_t, std::uint64_t> PostedByAddress::Of(const ClientAddressKey& address) const {
  const auto found = owners_.find(address);
  if (found == owners_.end()) {
    return {0, 0};
  }
  return {files_->Fixed(found->second.files), bytes_->Fixed(found->second.bytes)};
}
