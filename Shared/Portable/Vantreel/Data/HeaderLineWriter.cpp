/*
 * Forwards text and breaks, starting each continued line with the TAB that HeaderMaker reads as a
 * continuation.
 */
#include "Shared/Portable/Vantreel/Data/HeaderLineWriter.h"

void HeaderLineWriter::Text(UText<UTF8> piece) { output_->Text(piece); }

void HeaderLineWriter::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  output_->LineBreak(breakStart, breakEnd);
  output_->Text("\t");
}
