/*
 * Copies a passing response into a record while an inner receiver gets the same calls. Status
 * resets the collectors, Header and EndHeader gather one field at a time, and End turns the
 * collected pieces into the record's body. Header values and the body share one tee, so only one
 * stream can be open at a time.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"

#include <algorithm>
#include <cstring>

void HTTPResponseMaker::PiecewiseBody::Write(const char* begin, const char* end) {
  count_ += static_cast<std::uint64_t>(end - begin);
  while (begin != end) {
    if (pieces_.empty() || pieces_.back().size() == kPieceBytes) {
      // Reserving the full piece keeps later appends from moving its bytes. A write of 100,000
      // bytes into an empty body makes pieces of 65,536 and 34,464.
      pieces_.emplace_back().reserve(kPieceBytes);
    }
    std::string& piece = pieces_.back();
    const std::size_t taken =
        std::min(static_cast<std::size_t>(end - begin), kPieceBytes - piece.size());
    piece.append(begin, taken);
    begin += taken;
  }
}

void HTTPResponseMaker::PiecewiseBody::Clear() noexcept {
  pieces_.clear();
  count_ = 0;
}

CopiedUString<UTF8> HTTPResponseMaker::PiecewiseBody::Take() {
  CopiedUString<UTF8> text;
  // `count_` equals the sum of the piece sizes, so the copies below fill the text exactly.
  text.Allocate(static_cast<std::size_t>(count_));
  char* out = text.begin();
  while (!pieces_.empty()) {
    std::memcpy(out, pieces_.front().data(), pieces_.front().size());
    out += pieces_.front().size();
    pieces_.pop_front();
  }
  count_ = 0;
  return text;
}

void HTTPResponseMaker::SetTarget(HTTPResponse& record) noexcept {
  SetTarget(IgnoringHTTPResponseReceiver(), record);
}

void HTTPResponseMaker::SetTarget(HTTPResponseReceiver& inner, HTTPResponse& record) noexcept {
  inner_ = &inner;
  record_ = &record;
}

void HTTPResponseMaker::Status(std::int32_t code, UText<UTF8> reason) {
  // Drops what a response that broke off before EndHeader or End may have left.
  name_.Clear();
  value_.Clear();
  body_.Clear();
  record_->SetStatusCode(code);
  record_->SetBody(reason);
  inner_->Status(code, reason);
}

DataReceiver& HTTPResponseMaker::Header(UText<UTF8> name) {
  // The name is kept because the field enters the record only at EndHeader, once its value has
  // streamed through.
  name_ = name;
  tee_.Attach(valueCollector_, inner_->Header(name));
  return tee_;
}

void HTTPResponseMaker::EndHeader() {
  record_->AddHeader(name_, value_);
  inner_->EndHeader();
  name_.Clear();
  value_.Clear();
}

DataReceiver& HTTPResponseMaker::Body() {
  tee_.Attach(body_, inner_->Body());
  return tee_;
}

void HTTPResponseMaker::End() {
  // Without a Body call this stores an empty text, so the reason stays in the record only when End
  // is not reached.
  record_->SetBody(body_.Take());
  inner_->End();
}
