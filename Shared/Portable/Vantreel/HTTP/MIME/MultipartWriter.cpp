/*
 * Frames parts with delimiter lines and checks their lines on the way to the output. SetOutput
 * freezes the boundary into delimiter_, from which both the written delimiters and the check set
 * up in Part are taken. The receiver that Part returns reports to the validator, which forwards
 * text and breaks or throws.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartWriter.h"

#include <cstring>

#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartBoundary.h"

MultipartWriter::MultipartWriter() { MakeMultipartBoundary(boundary_, UText<UTF8>(), true); }

void MultipartWriter::SetBoundary(UText<UTF8> boundary) {
  // Built aside first, so that a rejected boundary leaves the current one in place.
  ConstData<80> made;
  MakeMultipartBoundary(made, boundary, false);
  boundary_ = made;
}

void MultipartWriter::SetOutput(LineReceiver& output) {
  output_ = &output;
  const UText<UTF8> boundary = boundary_.Text();
  char* const bytes = delimiter_.Buffer();
  std::memcpy(bytes, "--", 2);
  std::memcpy(bytes + 2, boundary.begin(), boundary.Length());
  std::memcpy(bytes + 2 + boundary.Length(), "--", 2);
  // For the boundary "abc" the buffer holds "--abc--", 3 + 4 = 7 bytes.
  delimiter_.SetLength(boundary.Length() + 4);
}

void MultipartWriter::Begin(std::uint64_t offset) { output_->Begin(offset); }

void MultipartWriter::WriteDelimiter(std::uint64_t offset, bool close) {
  const UText<UTF8> delimiter = delimiter_.Text();
  output_->LineBreak(offset, offset);
  // Unless closing, the last two bytes are left out, so "--abc--" goes out as "--abc".
  output_->Text(UText<UTF8>(delimiter.begin(), delimiter.end() - (close ? 0 : 2)));
  output_->LineBreak(offset, offset);
}

LineReceiver& MultipartWriter::Part(std::uint64_t offset) {
  WriteDelimiter(offset, false);
  const UText<UTF8> delimiter = delimiter_.Text();
  // Taken from delimiter_, not from boundary_, which SetBoundary may have changed since SetOutput.
  lines_.SetUp(validator_, UText<UTF8>(delimiter.begin() + 2, delimiter.end() - 2));
  return lines_;
}

void MultipartWriter::End(std::uint64_t offset) {
  WriteDelimiter(offset, true);
  output_->End(offset);
}

void MultipartWriter::PartValidator::Text(UText<UTF8> piece) {
  if (piece.View().find_first_of("\r\n") != std::string_view::npos) {
    throw LineContainsLineBreak();
  }
  writer_->output_->Text(piece);
}

void MultipartWriter::PartValidator::LineBreak(std::uint64_t start, std::uint64_t end) {
  writer_->output_->LineBreak(start, end);
}

void MultipartWriter::PartValidator::PartBoundary(std::uint64_t, std::uint64_t) {
  // Only boundary_ changes; delimiter_ keeps the old text until the next SetOutput.
  MakeMultipartBoundary(writer_->boundary_, UText<UTF8>(), true);
  throw PartContainsPartBoundary();
}

void MultipartWriter::PartValidator::CloseBoundary(std::uint64_t start, std::uint64_t end) {
  PartBoundary(start, end);
}
