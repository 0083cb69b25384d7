/*
 * Gathers the pieces of a line in line_ until a break or the end hands it over.
 */
#include "Shared/Portable/Vantreel/Data/LineListMaker.h"

void LineListMaker::Begin(std::uint64_t) {
  lines_->clear();
  line_.Clear();
}

void LineListMaker::Text(UText<UTF8> piece) { Append(piece); }

void LineListMaker::Append(UText<UTF8> piece) { line_.AppendText(piece); }

void LineListMaker::LineBreak(std::uint64_t, std::uint64_t) { PushLine(); }

void LineListMaker::End(std::uint64_t) { PushLine(); }

void LineListMaker::PushLine() {
  lines_->emplace_back(line_.Text());
  // Cleared only after the vector's entry is built from it.
  line_.Clear();
}
