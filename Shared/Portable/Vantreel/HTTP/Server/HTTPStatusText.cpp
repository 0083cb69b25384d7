/*
 * Chooses the words for a status code and joins them to its number; the formatter takes its words
 * from HTTPStatusText, so the two agree.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPStatusText.h"

#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/Text/TextRangeList.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kInternalError = "Internal Error";

}  // namespace

UText<UTF8> HTTPStatusText(std::int32_t code) noexcept {
  switch (code) {
    case 206:
    case 500:
    case 501:
      return kInternalError;
    default: {
      // An empty phrase means that the code has no name there.
      const UText<UTF8> named = HTTPReasonPhrase(code);
      return named.IsEmpty() ? kInternalError : named;
    }
  }
}

ConstData<40> FormatStatusLineCode(std::int32_t code) {
  // The longest value, -2147483648, has 11 characters.
  const ConstData<11> digits = FormatDecimal<Int32>(code);
  return ConstData<40>(TextRangeList<0>() + digits.Text() + " " + HTTPStatusText(code));
}
