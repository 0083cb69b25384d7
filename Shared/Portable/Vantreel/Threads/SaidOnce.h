#pragma once
#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

// Remembers which lines a log writer has said, so that a condition that holds at every attempt
// (a road that fails, a setting that stays bad, a client that stays slow) is said once, not at
// every attempt: First(key) is true the first time a key comes since it was forgotten, and the
// caller then writes its line (outside any lock of this). Forget, ForgetIf and ForgetAll are the
// condition clearing: its key (or all) may be said again.
// Bounded: at most `kept` keys are remembered, so that ever new keys (addresses, URLs, values an
// admin writes) cost bounded memory. What a full memory does with a new key is chosen at
// construction:
// - Full::kForgetOldest (the default): the oldest said is forgotten and the new key said; a
//   forgotten key is said again when it comes back. A writer of kept 1 says a line each time the
//   key changes (a setting that flips between two bad values is said at each flip).
// - Full::kKeepFirst: the first `kept` keys stay and a new key is refused, not said; Hear tells the
//   caller so (kFirstRefused for the first refusal until the memory has room again, kRefused after)
//   so that it says one line for all the others. For keys that an outsider chooses (the addresses
//   of requests): ever new keys then cost one line in all, and never push out the keys already said
//   to be said again.
// Key: any type with operator< and copies. Threads: any; the lock is held only to look up and
// change the memory.
template <typename Key = std::string>
class SaidOnce {
 public:
  enum class Full { kForgetOldest, kKeepFirst };
  // What became of a key (Hear).
  enum class Heard {
    kFirst,         // not said since it was last forgotten: the caller says its line
    kAgain,         // remembered as said
    kFirstRefused,  // kKeepFirst, full: the first key refused since the memory had room
    kRefused,       // kKeepFirst, full: refused, and a refusal was already told
  };

  explicit SaidOnce(std::size_t kept, Full full = Full::kForgetOldest)
      : kept_(kept == 0 ? 1 : kept), full_(full) {}
  SaidOnce(const SaidOnce&) = delete;
  SaidOnce& operator=(const SaidOnce&) = delete;

  // True when the key has not been said since it was last forgotten: it is remembered as said.
  bool First(const Key& key) { return Hear(key) == Heard::kFirst; }
  // First, telling also a refusal by a full memory that keeps the first.
  Heard Hear(const Key& key) {
    const auto memory = memory_.Lock();
    if (memory->said.contains(key)) {
      return Heard::kAgain;
    }
    if (full_ == Full::kKeepFirst && memory->order.size() >= kept_) {
      if (memory->refusalTold) {
        return Heard::kRefused;
      }
      memory->refusalTold = true;
      return Heard::kFirstRefused;
    }
    memory->said.insert(key);
    memory->order.push_back(key);
    while (memory->order.size() > kept_) {
      memory->said.erase(memory->order.front());
      memory->order.pop_front();
    }
    return Heard::kFirst;
  }
  // Whether the key is remembered as said (a caller may spare a costly test with it; First still
  // decides).
  bool IsSaid(const Key& key) const { return memory_.Lock()->said.contains(key); }
  void Forget(const Key& key) {
    ForgetIf([&key](const Key& said) { return !(said < key) && !(key < said); });
  }
  // A refusal is told again once a forgotten key made room.
  template <typename Test>
  void ForgetIf(Test&& test) {
    const auto memory = memory_.Lock();
    std::erase_if(memory->order, [&](const Key& said) {
      if (!test(said)) {
        return false;
      }
      memory->said.erase(said);
      return true;
    });
    memory->refusalTold = memory->refusalTold && memory->order.size() >= kept_;
  }
  void ForgetAll() {
    const auto memory = memory_.Lock();
    memory->said.clear();
    memory->order.clear();
    memory->refusalTold = false;
  }
  // Nothing is remembered as said (a caller may spare the work of finding what to forget).
  bool IsEmpty() const { return memory_.Lock()->order.empty(); }
  std::size_t Kept() const noexcept { return kept_; }

 private:
  struct Memory {
    std::set<Key> said;
    // In the order they were said.
    std::deque<Key> order;
    // kKeepFirst: a refusal was told since the memory last had room.
    bool refusalTold = false;
  };
  std::size_t kept_;
  Full full_;
  MutexGuarded<Memory> memory_;
};
