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
// Bounded: at most `kept` keys are remembered, the oldest said forgotten first, so that ever new
// keys (addresses, URLs, values an admin writes) cost bounded memory; a forgotten key is said
// again when it comes back. A writer of kept 1 says a line each time the key changes (a setting
// that flips between two bad values is said at each flip).
// Key: any type with operator< and copies. Threads: any; the lock is held only to look up and
// change the memory.
template <typename Key = std::string>
class SaidOnce {
 public:
  explicit SaidOnce(std::size_t kept) : kept_(kept == 0 ? 1 : kept) {}
  SaidOnce(const SaidOnce&) = delete;
  SaidOnce& operator=(const SaidOnce&) = delete;

  // True when the key has not been said since it was last forgotten: it is remembered as said.
  bool First(const Key& key) {
    const auto memory = memory_.Lock();
    if (!memory->said.insert(key).second) {
      return false;
    }
    memory->order.push_back(key);
    while (memory->order.size() > kept_) {
      memory->said.erase(memory->order.front());
      memory->order.pop_front();
    }
    return true;
  }
  // Whether the key is remembered as said (a caller may spare a costly test with it; First still
  // decides).
  bool IsSaid(const Key& key) const { return memory_.Lock()->said.contains(key); }
  void Forget(const Key& key) {
    ForgetIf([&key](const Key& said) { return !(said < key) && !(key < said); });
  }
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
  }
  void ForgetAll() {
    const auto memory = memory_.Lock();
    memory->said.clear();
    memory->order.clear();
  }
  std::size_t Kept() const noexcept { return kept_; }

 private:
  struct Memory {
    std::set<Key> said;
    // In the order they were said.
    std::deque<Key> order;
  };
  std::size_t kept_;
  MutexGuarded<Memory> memory_;
};
