#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"

void HTTPResponseMaker::SetTarget(HTTPResponse& record) noexcept {
  SetTarget(IgnoringHTTPResponseReceiver(), record);
}

void HTTPResponseMaker::SetTarget(HTTPResponseReceiver& inner, HTTPResponse& record) noexcept {
  inner_ = &inner;
  record_ = &record;
}

void HTTPResponseMaker::Status(std::int32_t code, UText<UTF8> reason) {
  name_.Clear();
  value_.Clear();
  body_.Clear();
  record_->SetStatusCode(code);
  record_->SetBody(reason);
  inner_->Status(code, reason);
}

DataReceiver& HTTPResponseMaker::Header(UText<UTF8> name) {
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
  tee_.Attach(bodyCollector_, inner_->Body());
  return tee_;
}

void HTTPResponseMaker::End() {
  record_->SetBody(std::move(body_));
  inner_->End();
}
