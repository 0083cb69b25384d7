/*
 * Finds values inside header text without changing it: a run of digits becomes a number, and the
 * rest of a header line is returned as a range into the caller's block, valid only as long as the
 * bytes of that block.
 */
#include "Shared/Portable/Vantreel/Files/TextScanners.h"

#include <string_view>

#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

bool IsDigit(char byte) { return byte >= '0' && byte <= '9'; }

// The first run of digits, or the null range.
UText<UTF8> FirstDigitRun(UText<UTF8> text) {
  const char* begin = text.begin();
  while (begin < text.end() && !IsDigit(*begin)) {
    ++begin;
  }
  const char* end = begin;
  while (end < text.end() && IsDigit(*end)) {
    ++end;
  }
  return UText<UTF8>(begin, end);
}

}  // namespace

template <class T>
requires std::same_as<T, UInt32> || std::same_as<T, UInt64> T FirstNumberInText(UText<UTF8> text) {
  const UText<UTF8> digits = FirstDigitRun(text);
  if (digits.IsEmpty()) {
    return 0;
  }
  if constexpr (std::same_as<T, UInt32>) {
    return ParseUInt32OrDefault(digits, 0);
  } else {
    return ParseUInt64OrDefault(digits, 0);
  }
}

// The template's body is visible only in this file, so other files can link against these two
// instantiations alone.
template UInt32 FirstNumberInText<UInt32>(UText<UTF8> text);
template UInt64 FirstNumberInText<UInt64>(UText<UTF8> text);

UText<UTF8> HeaderValueInText(UText<UTF8> block, UText<UTF8> name) {
  if (name.IsEmpty()) {
    return UText<UTF8>();
  }
  const std::string_view view = block.View();
  for (std::size_t at = view.find(name.View()); at != std::string_view::npos;
       at = view.find(name.View(), at + 1)) {
    // A hit inside a line does not count: a search for "Length:" passes over "Content-Length: 5",
    // where '-' comes before the hit, and goes on one byte further.
    if (at != 0 && view[at - 1] != '\r' && view[at - 1] != '\n') {
      continue;
    }
    std::size_t begin = at + name.Length();
    while (begin < view.size() && (view[begin] == ' ' || view[begin] == '\t')) {
      ++begin;
    }
    std::size_t end = view.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) {
      end = view.size();
    }
    return UText<UTF8>(block.begin() + begin, block.begin() + end);
  }
  return UText<UTF8>();
}
