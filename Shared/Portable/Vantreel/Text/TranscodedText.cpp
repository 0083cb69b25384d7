/*
 * Replaces, adopts or clears converted bytes together with their charset label.
 */
#include "Shared/Portable/Vantreel/Text/TranscodedText.h"

#include <utility>

void TranscodedText::Allocate(UText<UTF8> label, std::size_t length, std::size_t capacityHint) {
  // The label comes first, so one that is too long throws before the old bytes are touched.
  label_ = IANANamedTextEncoding(label);
  text_.Allocate(length, capacityHint);
}

void TranscodedText::Assign(UText<UTF8> label, AutoUString<UTF8>&& text) {
  label_ = IANANamedTextEncoding(label);
  text_ = std::move(text);
}

void TranscodedText::Reset() noexcept {
  text_.Clear();
  label_ = IANANamedTextEncoding();
}
