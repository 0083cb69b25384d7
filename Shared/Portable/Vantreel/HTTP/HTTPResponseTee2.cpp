/*
 * Repeats each response call on two receivers and joins their value and body streams in one tee.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseTee2.h"

void HTTPResponseTee2::Status(std::int32_t code, UText<UTF8> reason) {
  first_->Status(code, reason);
  second_->Status(code, reason);
}

DataReceiver& HTTPResponseTee2::Header(UText<UTF8> name) {
  // Fetched in its own statement because C++ leaves the evaluation order of call arguments open.
  DataReceiver& second = second_->Header(name);
  tee_.Attach(first_->Header(name), second);
  return tee_;
}

void HTTPResponseTee2::EndHeader() {
  first_->EndHeader();
  second_->EndHeader();
}

DataReceiver& HTTPResponseTee2::Body() {
  DataReceiver& second = second_->Body();
  tee_.Attach(first_->Body(), second);
  return tee_;
}

void HTTPResponseTee2::End() {
  first_->End();
  second_->End();
}
