#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Appends a text to a caller's existing string (UTF8 or UTF16): Begin keeps the content, each Write
// appends, End does nothing. Length is the target's length plus the appended range.
// Ownership: the target is borrowed and must outlive the appender.
template <class E>
class UStringAppender : public UTextReceiver<E> {
 public:
  UStringAppender() noexcept = default;
  explicit UStringAppender(AutoUString<E>& target) noexcept : target_(&target) {}
  void SetTarget(AutoUString<E>& target) noexcept { target_ = &target; }

  void Write(UText<E> text) override { target_->AppendText(text); }
  std::uint32_t Length(UText<E> appended) const override {
    return static_cast<std::uint32_t>(target_->Length() + appended.Length());
  }

 private:
  AutoUString<E>* target_ = nullptr;
};

extern template class UStringAppender<UTF8>;
extern template class UStringAppender<UTF16>;
