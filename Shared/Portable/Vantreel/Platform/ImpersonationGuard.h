#pragma once
#include <utility>

// Returns a thread that impersonated a user to its own identity and clears the flag; nothing when
// the flag is clear. The relay never impersonates here, so there is nothing to undo beyond the
// flag.
void RevertImpersonation(bool& impersonating) noexcept;

// Ends an impersonation on every way out of a scope: made right after the impersonation began
// (with true), it runs RevertImpersonation when it ends. Moving hands the duty over, so one
// impersonation is ended once. Must end on the thread that made it.
class ImpersonationGuard {
 public:
  explicit ImpersonationGuard(bool impersonating) noexcept : impersonating_(impersonating) {}
  ImpersonationGuard(ImpersonationGuard&& other) noexcept
      : impersonating_(std::exchange(other.impersonating_, false)) {}
  // Ends this guard's impersonation, then takes over the other's.
  ImpersonationGuard& operator=(ImpersonationGuard&& other) noexcept;
  ImpersonationGuard(const ImpersonationGuard&) = delete;
  ImpersonationGuard& operator=(const ImpersonationGuard&) = delete;
  ~ImpersonationGuard() { RevertImpersonation(impersonating_); }

  bool IsImpersonating() const noexcept { return impersonating_; }

 private:
  bool impersonating_;
};
