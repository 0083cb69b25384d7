#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/IANANamedTextEncoding.h"
#include "Shared/Portable/Vantreel/Text/LabelledText.h"

// Converted bytes together with the label of the charset they are in: the result of the labelled
// conversions. The bytes live as in AutoUString<UTF8> (64 inline, longer on the heap). Moved, never
// copied: a move takes the other's heap block or copies its inline bytes, copies the label and
// leaves the source empty. Threads: one thread at a time.
class TranscodedText {
 public:
  TranscodedText() noexcept = default;
  TranscodedText(TranscodedText&& other) noexcept = default;
  TranscodedText& operator=(TranscodedText&& other) noexcept = default;
  TranscodedText(const TranscodedText&) = delete;
  TranscodedText& operator=(const TranscodedText&) = delete;

  // Stores the label and prepares room for `length` bytes (max(64, capacityHint, length) in all),
  // which the caller then fills through begin(); earlier bytes are discarded.
  void Allocate(UText<UTF8> label, std::size_t length, std::size_t capacityHint = 0);
  // Takes the bytes of `text` (moved, no copy) under the label.
  void Assign(UText<UTF8> label, AutoUString<UTF8>&& text);
  // Frees the bytes and empties the label.
  void Reset() noexcept;
  // A label longer than 48 bytes raises ConstDataCapacityExceeded and changes nothing.
  void SetLabel(UText<UTF8> label) { label_ = IANANamedTextEncoding(label); }

  const IANANamedTextEncoding& Label() const noexcept { return label_; }
  UText<UTF8> Text() const noexcept { return text_.Text(); }
  // The bytes with their label, for a further labelled conversion.
  LabelledText Labelled() const { return LabelledText{label_, text_.Text()}; }
  char* begin() noexcept { return text_.begin(); }
  char* end() noexcept { return text_.end(); }
  std::size_t Length() const noexcept { return text_.Length(); }
  bool IsEmpty() const noexcept { return text_.IsEmpty(); }
  // Moves the bytes out, leaving this text empty; the label stays.
  AutoUString<UTF8> TakeText() noexcept { return text_.Take(); }

 private:
  AutoUString<UTF8> text_;
  IANANamedTextEncoding label_;
};
