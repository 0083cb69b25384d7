/*
 * Field values pass through valueLines_ and headerLines_ on their way to the output, while body
 * lines reach it through body_ alone.
 */
#include "Shared/Portable/Vantreel/Data/MessageWriter.h"

MessageWriter::MessageWriter() noexcept = default;

MessageWriter::MessageWriter(LineReceiver& output) noexcept : output_(&output) {
  headerLines_.SetOutput(output);
}

void MessageWriter::SetOutput(LineReceiver& output) noexcept {
  output_ = &output;
  // body_ refers to output_ itself and follows the change; headerLines_ has to be told.
  headerLines_.SetOutput(output);
}

void MessageWriter::Begin(std::uint64_t offset) { output_->Begin(offset); }

DataReceiver& MessageWriter::Header(std::uint64_t, UText<UTF8> name) {
  output_->Text(name);
  output_->Text(": ");
  return valueLines_;
}

void MessageWriter::EndHeader(std::uint64_t offset) { output_->LineBreak(offset, offset); }

LineReceiver& MessageWriter::Body(std::uint64_t offset) {
  // The last field's line is already ended, so this break makes the empty line.
  output_->LineBreak(offset, offset);
  return body_;
}

void MessageWriter::End(std::uint64_t total) { output_->End(total); }
