/*
 * Gathers what became of refused items under the network that posted them and turns it into a few
 * log lines. The other methods note; Say writes the lines and then clears. Set-aside notes outlive
 * a Say and go on counting until a take ends the network's spell, while notes of takes and
 * repeated refusals last only to the next Say. PosterOf must be asked before TakenAgain, which
 * forgets the item's path.
 */
#include "Relay/ReportUpload/Forwarding/SetAsideLines.h"

#include "Relay/ReportUpload/Buffer/PosterNameMark.h"
#include "Relay/ReportUpload/Forwarding/ForwarderLog.h"
#include "Shared/Portable/Vantreel/HTTP/ParentAnswerMeaning.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

std::string SetAsideLines::Counted(std::uint64_t count) const {
  std::string kind = kind_;
  // With "reports", 1 gives "1 report", while 0 and 3 keep the s.
  if (count == 1 && kind.ends_with('s')) {
    kind.pop_back();
  }
  return std::to_string(count) + " " + kind;
}

std::string SetAsideLines::Whose(const Poster& poster) {
  return poster ? poster->Text() : std::string("posters not known");
}

void SetAsideLines::SetAside(const Poster& poster, const std::string& name,
                             const FileLocation& copy, std::uint64_t count, std::uint64_t bytes,
                             const HeldRefusal& refusal, std::uint64_t refusedSize) {
  const std::string path = copy.Text().StdString();
  posters_[path] = poster;
  Noted& noted = setAside_[poster];
  // The first item of a spell gives the line its path, answer, size and time; later ones add to
  // the count alone, even if refused with another status.
  if (noted.count == 0) {
    noted.first = path;
    noted.name = name;
    noted.refusal = refusal;
    noted.bytes = bytes;
    noted.refusedSize = refusedSize;
    noted.firstAt = CurrentClock().MonotonicMicroseconds();
  }
  noted.count += count;
}

void SetAsideLines::RefusedAgain(const Poster& poster, const FileLocation& item,
                                 const HeldRefusal& refusal) {
  Noted& noted = refusedAgain_[poster];
  // The old count is tested before it goes up, so the path and the answer kept are those of the
  // first refusal since the last Say.
  if (noted.count++ == 0) {
    noted.first = item.Text().StdString();
    noted.refusal = refusal;
  }
}

void SetAsideLines::TakenAgain(const Poster& poster, const FileLocation& item) {
  const std::string path = item.Text().StdString();
  posters_.erase(path);
  Noted& noted = taken_[poster];
  if (noted.count++ == 0) {
    noted.first = path;
  }
  // The parent takes this network's posts again: its spell ends.
  spellEnded_.insert(poster);
}

SetAsideLines::Poster SetAsideLines::PosterOf(const FileLocation& item) const {
  const std::string path = item.Text().StdString();
  // An entry from this run wins even when it holds no poster; the mark is then not read.
  if (const auto found = posters_.find(path); found != posters_.end()) {
    return found->second;
  }
  if (const std::optional<ClientAddressKey> key =
          PosterNameMark::In(item.NameText().Text().View())) {
    // The mark gives one address; widening it to its network makes the item count with that
    // network's others.
    return AddressNetworks::WidestOf(*key);
  }
  return std::nullopt;
}

void SetAsideLines::SaySetAside(const Poster& poster, const Noted& noted,
                                std::int64_t spacingSeconds, const std::string& largest) const {
  const std::string again = "they are posted again every " + std::to_string(spacingSeconds) +
                            " s and at each start, and go once the parent takes them";
  const std::string head = "PostResultsForwarder: set aside " + Counted(noted.count) + " of " +
                           Whose(poster) + ", the first " +
                           (noted.name.empty() ? "" : noted.name + " ") + "as " + noted.first +
                           ": the parent refused each alone (" + noted.refusal.text + ")";
  // The answer to the first item picks the wording for the whole count.
  if (RefusalCauseOf(noted.refusal.status) == RefusalCause::kBodySize) {
    LogForwarderCritical(head + ": the first, of " + std::to_string(noted.bytes) +
                         " bytes, is above the parent's body limit, which lies below the " +
                         std::to_string(noted.refusedSize) +
                         " bytes it refused, while this relay takes " + kind_ + " of up to " +
                         largest + "; " + again +
                         ": raise the parent's _VYDRelay_HTTPServer_BodySizeLimit above their "
                         "size");
  } else {
    LogForwarderCritical(head + " while it took others; " + again +
                         "; keep them meanwhile (they hold reports answered 200) and see the "
                         "parent's log for why it refuses them");
  }
}

void SetAsideLines::Say(std::int64_t spacingSeconds, const std::string& largest, bool last) {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  for (auto& [poster, noted] : setAside_) {
    // Refused again at a pass, it is said first: the refused-again line follows it.
    const bool due = last || spellEnded_.contains(poster) || refusedAgain_.contains(poster) ||
                     now - noted.firstAt >= spacingSeconds * kMicrosecondsPerSecond;
    // The insert must come after the test of due, or a network would be marked as said without its
    // line. With a spacing of 60 s and a first item at 100 s, time alone makes it due from 160 s
    // on.
    if (due && setAsideSaid_.insert(poster).second) {
      SaySetAside(poster, noted, spacingSeconds, largest);
    }
  }
  for (const auto& [poster, noted] : taken_) {
    LogForwarderCritical("PostResultsForwarder: the parent took " + Counted(noted.count) + " of " +
                         Whose(poster) + " set aside before, the first " + noted.first);
  }
  for (const auto& [poster, noted] : refusedAgain_) {
    if (!refusedAgainSaid_.insert(poster).second) {
      continue;
    }
    LogForwarderCritical("PostResultsForwarder: the parent refused again " + Counted(noted.count) +
                         " of " + Whose(poster) + " set aside before (" + noted.refusal.text +
                         "), the first " + noted.first + ": they stay aside");
  }
  // Done after the lines are written, because the set-aside line of an ending spell still needs
  // its count. With its said marks gone, the network's next refusal can be said anew.
  for (const Poster& poster : spellEnded_) {
    setAside_.erase(poster);
    setAsideSaid_.erase(poster);
    refusedAgainSaid_.erase(poster);
  }
  spellEnded_.clear();
  taken_.clear();
  refusedAgain_.clear();
}
