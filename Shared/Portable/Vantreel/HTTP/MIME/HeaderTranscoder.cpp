#include "Shared/Portable/Vantreel/HTTP/MIME/HeaderTranscoder.h"

HeaderTranscoder<UTF8>::HeaderTranscoder() : segment_(*this) { decoder_.SetTarget(*this); }

DataReceiver& HeaderTranscoder<UTF8>::Attach(UTextReceiver<UTF8>& output) {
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
  encoding_ = IANANamedTextEncoding(owner_->label_.Text());
  transcoder_.Begin(encoding_);
}

void HeaderTranscoder<UTF8>::Segment::Write(const char* begin, const char* end) {
  transcoder_.Write(UText<IANANamedTextEncoding>(begin, end));
}
