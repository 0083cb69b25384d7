/*
 * Brings header text made of differently encoded pieces into one UTF-8 output. The decoder reports
 * each piece here with its charset, the label is noted, and one shared segment is handed out,
 * which resolves the label only when it begins. Attach has to come first, as it stores the output
 * the other calls use.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/HeaderTranscoder.h"

#include <cstddef>
#include <type_traits>

#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"

HeaderTranscoder<UTF8>::HeaderTranscoder() : segment_(*this) { decoder_.SetTarget(*this); }

DataReceiver& HeaderTranscoder<UTF8>::Attach(UTextReceiver<UTF8>& output) {
  // Plain pieces are read as iso-8859-1, which gives every byte value a character.
  plainCharset_ = IANANamedTextEncoding(UText<UTF8>("iso-8859-1"));
  output_ = &output;
  pieces_.output_ = &output;
  return decoder_;
}

void HeaderTranscoder<UTF8>::Start() { output_->Begin(UTF8()); }

DataReceiver& HeaderTranscoder<UTF8>::PlainText() {
  label_ = plainCharset_.Text();
  return segment_;
}

DataReceiver& HeaderTranscoder<UTF8>::Charset(UText<UTF8> name) {
  label_ = name;
  return segment_;
}

void HeaderTranscoder<UTF8>::End() { output_->End(); }

void HeaderTranscoder<UTF8>::Segment::Begin() {
  const UText<UTF8> label = owner_->label_.Text();
  // The longest label an encoding holds.
  constexpr std::size_t kLongestLabel =
      std::remove_cvref_t<decltype(IANANamedTextEncoding().Name())>::kCapacity;
  // Checked before the label becomes an encoding, so that an over-long one fails as
  // CharsetLabelTooLong, an expected failure.
  if (label.Length() > kLongestLabel) {
    throw CharsetLabelTooLong();
  }
  encoding_ = IANANamedTextEncoding(label);
  transcoder_.Begin(encoding_);
}

void HeaderTranscoder<UTF8>::Segment::Write(const char* begin, const char* end) {
  transcoder_.Write(UText<IANANamedTextEncoding>(begin, end));
}
