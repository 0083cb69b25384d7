#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/Encodings.h"
#include "Shared/Portable/Vantreel/Text/IANANamedTextEncoding.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The push interface of text whose encoding E is part of the type (UTF8, UTF16, USAscii, Latin1,
// IANANamedTextEncoding). A text is Begin (with the encoding value, so one receiver class serves
// every charset name of IANANamedTextEncoding), any number of Write calls, and End. Every operation
// has a real default that does nothing, so a subclass overrides only what it needs.
// Ownership: receivers that forward borrow their target, which must outlive them.
// Threads: one at a time.
template <class E>
class UTextReceiver {
 public:
  virtual ~UTextReceiver() = default;

  // A new text starts, in this encoding.
  virtual void Begin(const E& /*encoding*/) {}
  // A piece of the text, in E; pieces may be empty and may split a character.
  virtual void Write(UText<E> /*text*/) {}
  // The text is complete.
  virtual void End() {}
  // The length, in code units, that the text this receiver keeps would have with "appended" added;
  // 0 for receivers that keep no text.
  virtual std::uint32_t Length(UText<E> /*appended*/) const { return 0; }
};

extern template class UTextReceiver<UTF8>;
extern template class UTextReceiver<UTF16>;
extern template class UTextReceiver<USAscii>;
extern template class UTextReceiver<Latin1>;
extern template class UTextReceiver<IANANamedTextEncoding>;
