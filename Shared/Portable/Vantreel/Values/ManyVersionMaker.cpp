/*
 * Fills the bound table from the lexer's calls, one numeral per place, with the cursor marking the
 * next place.
 */
#include "Shared/Portable/Vantreel/Values/ManyVersionMaker.h"

#include <algorithm>

DataReceiver& ManyVersionMaker::SetOutput(ManyVersion& output) noexcept {
  output_ = &output;
  cursor_ = 0;
  return lexer_;
}

void ManyVersionMaker::AcceptNumeral(std::uint64_t, std::uint64_t, std::uint64_t value) {
  Store(static_cast<std::uint32_t>(value));
}

void ManyVersionMaker::AcceptOversizedNumeral(std::uint64_t, std::uint64_t) { Store(0xFFFFFFFFu); }

void ManyVersionMaker::EndInput(std::uint64_t) {
  std::fill(output_->begin() + cursor_, output_->end(), 0u);
}

void ManyVersionMaker::Store(std::uint32_t component) noexcept {
  // Further numerals are dropped, so the cursor stays within the table and EndInput's fill range
  // stays valid.
  if (cursor_ < ManyVersion::kComponents) {
    (*output_)[cursor_++] = component;
  }
}
