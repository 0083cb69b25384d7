#include "Shared/Portable/Vantreel/Data/MessageWriter.h"

MessageWriter::MessageWriter() noexcept = default;

MessageWriter::MessageWriter(LineReceiver& output) noexcept : output_(&output) {}

void MessageWriter::SetOutput(LineReceiver& output) noexcept { output_ = &output; }

void MessageWriter::HeaderLineWriter::Text(UText<UTF8> piece) { output_->Text(piece); }

void MessageWriter::HeaderLineWriter::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  output_->LineBreak(breakStart, breakEnd);
  output_->Text("\t");
}

void MessageWriter::Begin(std::uint64_t offset) { output_->Begin(offset); }

DataReceiver& MessageWriter::Header(std::uint64_t, UText<UTF8> name) {
  output_->Text(name);
  output_->Text(": ");
  return valueLines_;
}

void MessageWriter::EndHeader(std::uint64_t offset) { output_->LineBreak(offset, offset); }

LineReceiver& MessageWriter::Body(std::uint64_t offset) {
  output_->LineBreak(offset, offset);
  return body_;
}

void MessageWriter::End(std::uint64_t total) { output_->End(total); }
