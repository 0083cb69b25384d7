#pragma once
#include <utility>

// Installs a value through a process-wide installer that answers what it replaced (a hook, a fault
// switch, a source of randomness), and installs that back when the guard goes, also when the test
// fails on the way, so that nothing a test armed leaks into the next one:
//   const ScopedOverride<bool> disabled(&DisableMiniDumps, true);
// The installed value must stay valid while installed.
template <class Value>
class ScopedOverride {
 public:
  using Installer = Value (*)(Value);

  ScopedOverride(Installer install, Value value)
      : install_(install), previous_(install(std::move(value))) {}
  ~ScopedOverride() { install_(std::move(previous_)); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // What was installed before the guard.
  const Value& Previous() const noexcept { return previous_; }

 private:
  Installer install_;
  Value previous_;
};
