/*
 * Forwards a response to its target, slipping the server's headers in after the status line and a
 * missing date in before the body; dated_ carries what the head has shown so far.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPHeaderInserter.h"

#include <utility>

#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AnswerDateText.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

void HTTPHeaderInserter::Status(std::int32_t code, UText<UTF8> reason) {
  target_.Status(code, reason);
  dated_ = false;
  WriteHeaderMap(headers_, target_);
  if (headers_.Find(kStrictTransportSecurityHeader) == headers_.end()) {
    WriteHeaderField(target_, kStrictTransportSecurityHeader, kStrictTransportSecurityValue);
  }
}

DataReceiver& HTTPHeaderInserter::Header(UText<UTF8> name) {
  dated_ = dated_ || TextEqualsIgnoringCase(name, "Date");
  return target_.Header(name);
}

DataReceiver& HTTPHeaderInserter::Body() {
  // The exchange marks the date as settled, so a second call of Body adds no header after the head
  // ended.
  if (!std::exchange(dated_, true)) {
    const UText<UTF8> date = AnswerDateText(CurrentTime());
    if (!date.IsEmpty()) {
      WriteHeaderField(target_, "Date", date);
    }
  }
  return target_.Body();
}
