/*
 * Shares heap text between copies through a block that is made only when the first copy is taken.
 * Until then text_ owns its storage alone; afterwards block_ owns it and the text_ of each holder
 * only points to it. Assign and Append finish the new string before they release the old one, so
 * their argument may lie in the text being replaced.
 */
#include "Shared/Portable/Vantreel/XML/SharedText.h"

#include <algorithm>
#include <cstring>

SharedText::SharedText(const SharedText& other) {
  if (other.text_.UsesInlineStorage()) {
    text_ = other.text_.Text();
    return;
  }
  if (!other.block_) {
    // The record first: if it cannot be made, the source still owns its storage.
    other.block_ = SharingPtr<SharedBlock>(new SharedBlock);
    other.block_->storage = other.text_.begin();
  }
  text_.ShareFrom(other.text_);  // marks both as not owning the block
  block_ = other.block_;
}

SharedText& SharedText::operator=(const SharedText& other) {
  if (this != &other) {
    // Copying first means that a failure leaves this text as it was.
    SharedText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
  if (this != &other) {
    Clear();
    text_ = std::move(other.text_);
    block_ = std::move(other.block_);
  }
  return *this;
}

void SharedText::Clear() noexcept {
  text_.Clear();
  block_.Reset();
}

void SharedText::Assign(UText<UTF8> text) {
  AutoUString<UTF8> copy(text);
  Clear();
  text_ = std::move(copy);
}

void SharedText::Append(UText<UTF8> text) {
  if (text.IsEmpty()) {
    return;
  }
  const std::size_t oldLength = text_.Length();
  AutoUString<UTF8> grown;
  // Appending 10 bytes to 100 asks for length 110 and room for 200.
  grown.Allocate(oldLength + text.Length(), std::max<std::size_t>(2 * oldLength, 64));
  std::memcpy(grown.begin(), text_.begin(), oldLength);
  std::memcpy(grown.begin() + oldLength, text.begin(), text.Length());
  Clear();
  text_ = std::move(grown);
}
