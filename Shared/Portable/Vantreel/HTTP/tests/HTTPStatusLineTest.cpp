#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPStatusLine.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

struct StatusCase {
  const char* line;
  std::uint32_t code;  // 0: the code parser raises
  const char* reason;
};
const StatusCase kStatusCases[] = {
    {"HTTP/1.1 200 OK\r\n", 200, "OK"},
    {"http/1.0 404 x", 404, "x"},
    {"HTTP/1.1\t 302  Object Moved\nrest", 302, "Object Moved"},
    {"HTTP/2 204", 204, ""},
    {"ICY 200 OK", 0, ""},
    {"HTTP", 0, ""},
};

TEST(HTTPStatusLineTest, ReadsCodeAndReason) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.line);
    if (c.code != 0) {
      EXPECT_EQ(ParseHTTPStatusCode(c.line), c.code);
    } else {
      EXPECT_THROW(ParseHTTPStatusCode(c.line), NoHTTPStatusCode);
    }
    EXPECT_EQ(ParseHTTPStatusReason(c.line), UText<UTF8>(c.reason));
  }
}

TEST(HTTPStatusLineTest, ACodeMustBeADecimalNumberOf32Bits) {
  EXPECT_THROW(ParseHTTPStatusCode("HTTP/1.1 abc"), NotANumeral);
  EXPECT_THROW(ParseHTTPStatusCode("HTTP/"), NotANumeral);
  EXPECT_THROW(ParseHTTPStatusCode("HTTP/1.1 4294967296 x"), NumeralTooLarge);
}

}  // namespace
