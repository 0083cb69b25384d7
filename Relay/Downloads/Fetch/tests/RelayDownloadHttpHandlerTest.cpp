#include <gtest/gtest.h>

#include <string>

#include "Relay/Downloads/Fetch/Errors.h"
#include "Relay/Downloads/Fetch/RelayDownloadHttpHandler.h"

namespace {

TEST(RelayDownloadHttpHandlerTest, ContentRangesMustReachTheEndOfTheFile) {
  struct Case {
    const char* value;
    bool valid;
  };
  const Case cases[] = {
      {"bytes 1000-4999/5000", true},
      {"bytes 0-0/1", true},
      {"bytes 0-18446744073709551614/18446744073709551615", true},
      {"bytes 0-499/5000", false},
      {"bytes 1000-4999/*", false},
      {"bytes */5000", false},
      {"Bytes 1000-4999/5000", false},
      {"bytes ", false},
      {"bytes 1000 4999/5000", false},
      {"bytes 1000-4999 5000", false},
      {"bytes +1-4999/5000", false},
      {"bytes 1- 4999/5000", false},
      {"bytes 0-18446744073709551615/18446744073709551616", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.valid) {
      EXPECT_NO_THROW(ParseContentRange(UText<UTF8>(c.value)));
    } else {
      EXPECT_THROW(ParseContentRange(UText<UTF8>(c.value)), BadContentRangeHeader);
    }
  }
  const ContentRange parsed = ParseContentRange(UText<UTF8>("bytes 1000-4999/5000"));
  EXPECT_EQ(parsed.first, 1000u);
  EXPECT_EQ(parsed.last, 4999u);
  EXPECT_EQ(parsed.total, 5000u);
}

}  // namespace
