#include "Shared/Portable/Vantreel/Holds/HoldEndSignal.h"

#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"

HoldEndSignal::HoldEndSignal() noexcept = default;

HoldEndSignal::~HoldEndSignal() = default;

void HoldEndSignal::End(Raise raise) noexcept {
  Raise none = nullptr;
  if (!raise_.compare_exchange_strong(none, raise, std::memory_order_acq_rel)) {
    return;
  }
  const CriticalSectionLock hold(lock_);
  if (event_ != nullptr) {
    try {
      event_->Set();
    } catch (const std::exception&) {
      // The request still learns it at its next read; only its wait is not cut short.
    }
  }
}

void HoldEndSignal::RaiseWhenEnded() const {
  if (const Raise raise = raise_.load(std::memory_order_acquire)) {
    raise();
  }
}

int HoldEndSignal::Descriptor() {
  const CriticalSectionLock hold(lock_);
  if (event_ == nullptr) {
    event_ = std::make_unique<Event>();
    if (IsEnded()) {
      event_->Set();
    }
  }
  return event_->Descriptor();
}

void RaiseHoldEnded() { throw HoldEnded(); }
