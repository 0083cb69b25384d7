#include "Shared/Portable/Vantreel/HTTP/Server/HTTPStatusText.h"

#include "Shared/Portable/Vantreel/Text/TextRangeList.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

UText<UTF8> HTTPStatusText(std::int32_t code) noexcept {
  switch (code) {
    case 200:
      return "OK";
    case 302:
      return "Object Moved";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Error";
  }
}

ConstData<40> FormatStatusLineCode(std::int32_t code) {
  const ConstData<11> digits = FormatDecimal<Int32>(code);
  return ConstData<40>(TextRangeList<0>() + digits.Text() + " " + HTTPStatusText(code));
}
