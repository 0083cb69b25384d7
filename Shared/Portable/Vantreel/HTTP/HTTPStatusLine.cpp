/*
 * Picks the code and the reason out of a status line without copying. Both parsers check the
 * prefix first and then share CodeDigits, whose end is where the reason's search starts.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPStatusLine.h"

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

bool IsBlank(char byte) { return byte == ' ' || byte == '\t'; }
bool IsDigit(char byte) { return byte >= '0' && byte <= '9'; }

bool IsStatusLine(UText<UTF8> line) noexcept {
  return line.Length() >= 5 && TextStartsWithIgnoringCase(line, "HTTP/");
}

// The code's digits of a status line: after the version and the blanks that follow it.
UText<UTF8> CodeDigits(UText<UTF8> line) noexcept {
  // Needs a line that passed IsStatusLine, which guarantees the five bytes skipped here. "HTTP/1.1
  // 404 Not Found" yields "404".
  const char* p = line.begin() + 5;
  while (p < line.end() && !IsBlank(*p)) {
    ++p;
  }
  while (p < line.end() && IsBlank(*p)) {
    ++p;
  }
  const char* digits = p;
  while (p < line.end() && IsDigit(*p)) {
    ++p;
  }
  return UText<UTF8>(digits, p);
}

}  // namespace

std::uint32_t ParseHTTPStatusCode(UText<UTF8> line) {
  if (!IsStatusLine(line)) {
    throw NoHTTPStatusCode();
  }
  return ParseUInt32(CodeDigits(line));
}

UText<UTF8> ParseHTTPStatusReason(UText<UTF8> line) noexcept {
  if (!IsStatusLine(line)) {
    return UText<UTF8>();
  }
  // Without digits the range is empty but still lies in the line, so "HTTP/1.1 OK" has the reason
  // "OK", while its code raises an error.
  const char* p = CodeDigits(line).end();
  while (p < line.end() && IsBlank(*p)) {
    ++p;
  }
  const char* reason = p;
  while (p < line.end() && *p != '\r' && *p != '\n') {
    ++p;
  }
  return UText<UTF8>(reason, p);
}
