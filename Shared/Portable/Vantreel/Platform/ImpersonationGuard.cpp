/*
 * Settles a held impersonation on move assignment before taking over the source's flag, which is
 * left clear.
 */
#include "Shared/Portable/Vantreel/Platform/ImpersonationGuard.h"

void RevertImpersonation(bool& impersonating) noexcept { impersonating = false; }

ImpersonationGuard& ImpersonationGuard::operator=(ImpersonationGuard&& other) noexcept {
  if (this != &other) {
    RevertImpersonation(impersonating_);
    impersonating_ = std::exchange(other.impersonating_, false);
  }
  return *this;
}
