/*
 * Rebuilds a response head as raw text in one growing buffer, while the handler hears of the
 * status and content length as they pass. A header's name is appended here, its value arrives
 * through the returned sink into the same buffer, and EndHeader closes the line, so each Header
 * needs its EndHeader before the next.
 */
#include "Shared/Portable/Vantreel/HTTP/HttpHandlerResponseReceiver.h"

#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

HttpHandlerResponseReceiver::HttpHandlerResponseReceiver(HttpHandlerBase& handler)
    : handler_(&handler), body_(handler) {}

void HttpHandlerResponseReceiver::Status(std::int32_t code, UText<UTF8> reason) {
  handler_->Status(code);
  head_.AppendText("http/1.0 ");
  head_.AppendText(FormatDecimal<Int32>(code));
  head_.AppendText(" ");
  head_.AppendText(reason);
  head_.AppendText("\r\n");
}

DataReceiver& HttpHandlerResponseReceiver::Header(UText<UTF8> name) {
  head_.AppendText(name);
  head_.AppendText(": ");
  inContentLength_ = EqualIgnoringAsciiCase(name, "content-length");
  // An offset stays valid however the buffer grows while the value is appended.
  valueStart_ = head_.Length();
  return headValue_;
}

void HttpHandlerResponseReceiver::EndHeader() {
  if (inContentLength_) {
    inContentLength_ = false;
    const UText<UTF8> value =
        TrimWhitespace(UText<UTF8>(head_.begin() + valueStart_, head_.end()));
    UInt64 length = 0;
    // A value that does not parse stays in the head; only the ContentLength call is left out.
    if (ParseDecimal(value, length) == NumeralStatus::kValid) {
      handler_->ContentLength(length);
    }
  }
  head_.AppendText("\r\n");
}

DataReceiver& HttpHandlerResponseReceiver::Body() {
  head_.AppendText("\r\n");
  handler_->Head(head_);
  handler_->HeadEnd();
  return body_;
}
