/*
 * Gathers the failed requests of a road by setting and kind, and writes one line for each such
 * pair instead of one per request. A tally made for a piece of work counts on its own until
 * CountInRound moves its counts into the round's tally, so that must come before the round's
 * SayRound for them to appear in that round's lines. Which pairs were said is kept in the round's
 * tally alone.
 */
#include "Shared/Portable/Vantreel/HTTP/ParentFailureTally.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

ParentFailureTally::ParentFailureTally(UText<UTF8> road) : road_(road) {}

// Keeps a pointer to the round's tally, which must therefore outlive this one.
ParentFailureTally::ParentFailureTally(WorkOf work)
    : road_(work.round.road_.Text()), round_(&work.round) {}

void ParentFailureTally::Count(UText<UTF8> url, const std::string& kind, const std::string& words,
                               UText<UTF8> setting) noexcept {
  try {
    const auto state = state_.Lock();
    Counted& counted = state->round[{setting.StdString(), kind}];
    // The first failure's words stand for the whole pair; later ones only raise the count.
    if (counted.count++ == 0) {
      counted.words = words;
    }
    std::string shown = url.StdString();
    if (counted.examples.size() < kExamples &&
        std::find(counted.examples.begin(), counted.examples.end(), shown) ==
            counted.examples.end()) {
      counted.examples.push_back(std::move(shown));
    }
  } catch (const std::exception&) {
    // The failure goes uncounted; the request's caller has it all the same.
  }
}

void ParentFailureTally::NoteSuccess(UText<UTF8> setting) noexcept {
  if (round_ != nullptr) {
    round_->NoteSuccess(setting);
    return;
  }
  // Forgets each kind said for this setting, so a success during a round lets that same round's
  // SayRound name it again.
  const std::string name = setting.StdString();
  const auto state = state_.Lock();
  std::erase_if(state->said, [&name](const Key& said) { return said.first == name; });
}

bool ParentFailureTally::HasSaid() const {
  return round_ != nullptr ? round_->HasSaid() : !state_.Lock()->said.empty();
}

void ParentFailureTally::CountInRound() noexcept {
  if (round_ == nullptr) {
    return;
  }
  std::map<Key, Counted> counted;
  // The lock ends with this statement, so the two tallies' locks are never held together.
  counted.swap(state_.Lock()->round);
  try {
    const auto round = round_->state_.Lock();
    for (auto& [key, mine] : counted) {
      Counted& theirs = round->round[key];
      if (theirs.count == 0) {
        theirs.words = std::move(mine.words);
      }
      // A round holding 2 that takes in 3 has 5 and keeps its own words.
      theirs.count += mine.count;
      for (std::string& url : mine.examples) {
        if (theirs.examples.size() < kExamples &&
            std::find(theirs.examples.begin(), theirs.examples.end(), url) ==
                theirs.examples.end()) {
          theirs.examples.push_back(std::move(url));
        }
      }
    }
  } catch (const std::exception&) {
    // The failures go uncounted; the work's caller has them all the same.
  }
}

void ParentFailureTally::SayRound() noexcept {
  try {
    std::map<Key, Counted> round;
    std::vector<bool> first;
    {
      const auto state = state_.Lock();
      round.swap(state->round);
      for (const auto& [key, counted] : round) {
        // True only for a pair not yet said; the flags follow the map's order, which the loop
        // below relies on. The lines are written after the lock is released.
        first.push_back(state->said.insert(key).second);
      }
    }
    std::size_t index = 0;
    for (const auto& [key, counted] : round) {
      if (!first[index++]) {
        continue;
      }
      std::string examples;
      for (const std::string& url : counted.examples) {
        examples += (examples.empty() ? "" : ", ") + url;
      }
      LogMessage(kCriticalChannel) << road_.Text() << ": " << counted.count
                          << UText<UTF8>(counted.count == 1 ? " request" : " requests")
                          << " to the parent relay failed this round: "
                          << UText<UTF8>(counted.words) << " (such as " << UText<UTF8>(examples)
                          << ") (setting " << UText<UTF8>(key.first) << ")";
    }
  } catch (const std::exception&) {
    // The round's lines are lost; the next round counts afresh.
  }
}
