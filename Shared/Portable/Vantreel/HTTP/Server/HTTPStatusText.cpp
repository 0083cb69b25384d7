#include "Shared/Portable/Vantreel/HTTP/Server/HTTPStatusText.h"

#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/Text/TextRangeList.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

UText<UTF8> HTTPStatusText(std::int32_t code) noexcept {
  switch (code) {
    case 200:
    case 302:
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 503:
      return HTTPReasonPhrase(code);
    default:
      return "Internal Error";
  }
}

ConstData<40> FormatStatusLineCode(std::int32_t code) {
  const ConstData<11> digits = FormatDecimal<Int32>(code);
  return ConstData<40>(TextRangeList<0>() + digits.Text() + " " + HTTPStatusText(code));
}
