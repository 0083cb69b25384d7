#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/UStringAppender.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HttpHandlerDataReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Turns a response delivered as calls into a handler's raw head and body. Status tells the handler
// the code and starts the head with "http/1.0 {code} {reason}\r\n"; each header adds
// "{name}: {value}\r\n" (the name as delivered, lower-cased by the client); at the end of a
// "content-length" header (any letter case) whose value is a decimal number (blanks and tabs
// around it allowed) the handler gets ContentLength; Body adds the blank line, hands the head to
// Head, calls HeadEnd and returns the handler's body sink. End does nothing. One response per
// receiver. Ownership: the handler is borrowed and must outlive the receiver. Failures: the
// handler's pass through.
class HttpHandlerResponseReceiver : public HTTPResponseReceiver {
 public:
  explicit HttpHandlerResponseReceiver(HttpHandlerBase& handler);
  HttpHandlerResponseReceiver(const HttpHandlerResponseReceiver&) = delete;
  HttpHandlerResponseReceiver& operator=(const HttpHandlerResponseReceiver&) = delete;

  void Status(std::int32_t code, UText<UTF8> reason) override;
  DataReceiver& Header(UText<UTF8> name) override;
  void EndHeader() override;
  DataReceiver& Body() override;
  void End() override {}

 private:
  HttpHandlerBase* handler_;
  CopiedUString<UTF8> head_;
  UStringAppender<UTF8> headAppender_{head_};
  TextEncodingDataLabeller<UTF8> headValue_{headAppender_};  // header values into the head
  HttpHandlerDataReceiver body_;
  bool inContentLength_ = false;
  std::size_t valueStart_ = 0;  // where the current header's value starts in the head
};
