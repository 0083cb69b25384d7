#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Relay/ReportUpload/Forwarding/HeldApartItems.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"

// The lines of what a forwarding road sets aside in the debug directory (SetAsideBatches.h) and
// posts again, said by the network that posted it (the widest, AddressNetworks.h: "10.1.0.0/24",
// "this machine", or "posters not known") and by spell, with counts, so that a burst of refused
// reports is a few lines rather than lines for each. A spell of a network begins with the first of
// its items set aside, or refused again, and ends when the parent takes one of its items set aside:
// within it, what is set aside is said once, with the count of the spell so far, when the spell
// ends, at the stop, when some of it is refused again (at a pass, before that line), or at the
// cycle a spacing after its first was set aside (when the pass posts them again), whichever comes
// first, so that a burst is one line with its count (later ones of the spell count in the line of
// their take); what is refused again is said once; what the parent took is said at each cycle that
// took some. The forwarder notes each as it happens and says them
// at its cycle's end (Say), on "critical":
//   "PostResultsForwarder: set aside {n} {kind} of {network}, the first {name} as {path}: the
//   parent refused each alone ({answer}) while it took others; they are posted again every {S} s
//   and at each start, and go once the parent takes them; keep them meanwhile (they hold reports
//   answered 200) and see the parent's log for why it refuses them", or, refused with 413 (the
//   same on both roads): "...: the parent refused each alone ({answer}): the first, of {b} bytes,
//   is above the parent's body limit, which lies below the {r} bytes it refused, while this relay
//   takes {kind} of up to {m} bytes ({setting}); they are posted again every {S} s and at each
//   start, and go once the parent takes them: raise the parent's
//   _VYDRelay_HTTPServer_BodySizeLimit above their size";
//   "PostResultsForwarder: the parent refused again {n} {kind} of {network} set aside before
//   ({answer}), the first {path}: they stay aside";
//   "PostResultsForwarder: the parent took {n} {kind} of {network} set aside before, the first
//   {path}".
// ({name} is a report's own name, none for fast results: "the first as {path}"; {n} {kind} is "1
// report", "3 reports", "1 fast result".)
// Threads: its forwarder's.
class SetAsideLines {
 public:
  // Whose posts: a widest network, or none for what nobody is known to have posted.
  using Poster = std::optional<AddressNetworks::Network>;

  // `kind`: what the road posts, "reports" or "fast results"; must outlive it.
  explicit SetAsideLines(const char* kind) : kind_(kind) {}

  // `count` reports of `poster` (or a fast result: 1), the first named `name` ("" for none), were
  // set aside as `copy`, `bytes` long, refused with `refusal`; `refusedSize` the smallest body the
  // parent refused with 413.
  void SetAside(const Poster& poster, const std::string& name, const FileLocation& copy,
                std::uint64_t count, std::uint64_t bytes, const HeldRefusal& refusal,
                std::uint64_t refusedSize);
  // An item set aside (or left in place at the bound) was posted again and refused, or taken.
  void RefusedAgain(const Poster& poster, const FileLocation& item, const HeldRefusal& refusal);
  void TakenAgain(const Poster& poster, const FileLocation& item);
  // Whose a set-aside item is: as it was set aside in this run, else as its name's mark says
  // (PosterNameMark.h); none when neither tells.
  Poster PosterOf(const FileLocation& item) const;
  // Says the lines due of what was noted, as the class says. `spacingSeconds`: how often what is
  // set aside is posted again; `largest`: what this relay takes, "{m} bytes ({setting})"; `last`:
  // the forwarder stops, every line is due.
  void Say(std::int64_t spacingSeconds, const std::string& largest, bool last = false);

 private:
  struct Noted {
    std::uint64_t count = 0;
    std::string first;
    HeldRefusal refusal;
    std::string name;
    std::uint64_t bytes = 0;
    std::uint64_t refusedSize = UINT64_MAX;
    // When the first was noted.
    std::int64_t firstAt = 0;
  };
  // The set-aside line of `noted`, for `poster`.
  void SaySetAside(const Poster& poster, const Noted& noted, std::int64_t spacingSeconds,
                   const std::string& largest) const;

  static std::string Whose(const Poster& poster);
  // "1 report", "3 reports", "1 fast result".
  std::string Counted(std::uint64_t count) const;

  const char* kind_;
  // What each network's spell set aside so far (said or not), and the networks whose spell the
  // parent ended by a take since the last Say.
  std::map<Poster, Noted> setAside_;
  std::set<Poster> spellEnded_;
  std::map<Poster, Noted> refusedAgain_;
  std::map<Poster, Noted> taken_;
  // The networks whose spell has said its set-aside line, and its refused-again line.
  std::set<Poster> setAsideSaid_;
  std::set<Poster> refusedAgainSaid_;
  // Whose each item set aside in this run is, by path, until the parent takes it.
  std::map<std::string, Poster> posters_;
};
