#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Collects a text into a string (UTF8 or UTF16). Begin discards the previous text and reserves
// max(64, size hint) code units, so text of up to the hint is built without reallocation; the owner
// sets the hint before Begin (256 in most places, the exact length where it is known). Write
// appends; TakeString moves the result out. May be begun again after End. Length counts code units
// (bytes for UTF8, 16-bit units for UTF16). Failures: std::bad_alloc, and std::length_error for a
// text beyond 32 bits. Threads: one at a time.
template <class E>
class UStringBuilder : public UTextReceiver<E> {
 public:
  static constexpr std::uint32_t kDefaultSizeHint = 256;

  explicit UStringBuilder(std::uint32_t sizeHint = kDefaultSizeHint) noexcept
      : sizeHint_(sizeHint) {}

  void SetSizeHint(std::uint32_t sizeHint) noexcept { sizeHint_ = sizeHint; }
  std::uint32_t SizeHint() const noexcept { return sizeHint_; }

  void Begin(const E&) override { text_.Allocate(0, sizeHint_); }
  void Write(UText<E> text) override { text_.AppendText(text); }
  // The text held so far plus the appended range.
  std::uint32_t Length(UText<E> appended) const override {
    return static_cast<std::uint32_t>(text_.Length() + appended.Length());
  }

  // The text built so far, valid until the next change.
  UText<E> Text() const noexcept { return text_.Text(); }
  // Moves the text out and leaves the builder empty.
  AutoUString<E> TakeString() noexcept { return text_.Take(); }

 private:
  std::uint32_t sizeHint_;
  AutoUString<E> text_;
};

extern template class UStringBuilder<UTF8>;
extern template class UStringBuilder<UTF16>;
