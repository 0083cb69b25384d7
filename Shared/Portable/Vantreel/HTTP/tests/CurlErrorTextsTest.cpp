#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/CurlErrorTexts.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/Text/FormatOverrideContext.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

TEST(CurlErrorTextsTest, MessagesUseTheRelaysOwnTexts) {
  const struct {
    std::int32_t code;
    const char* errorBuffer;
    const char* message;
  } cases[] = {
      {28, "", "HTTP Error 28: Timeout was reached"},
      {7, "Failed to connect to 127.0.0.1 port 1: Connection refused",
       "HTTP Error 7: Couldn't connect to server: Failed to connect to 127.0.0.1 port 1: "
       "Connection refused"},
      {18, "", "HTTP Error 18: An unknown error occurred while transferring data from the server"},
      {60, "",
       "HTTP Error 60: Peer certificate cannot be authenticated with given CA certificates"},
      {88, "", "HTTP Error 88: Chunk callback failed"},
      {4, "", "HTTP Error 4: Unknown error"},
      {89, "", "HTTP Error 89: Unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(curl::Error(c.code, c.errorBuffer).what(), c.message);
  }
  const curl::Error multi(curl::MultiCode{-1});
  EXPECT_STREQ(multi.what(), "HTTP Error 4294967295: Please call curl_multi_perform() soon");
  EXPECT_EQ(multi.Code(), -1);
  EXPECT_EQ(multi.CurlCode(), 0);
  EXPECT_STREQ(curl::Error(curl::MultiCode{7}).what(), "HTTP Error 7: Unknown error");
}

TEST(CurlErrorTextsTest, TextsPassThroughTheOverrideContext) {
  static const FormatOverride kEntries[] = {{"Timeout was reached", "Zeit abgelaufen"}};
  const FormatOverrideTable table(kEntries);
  FormatOverrideTableNode node(table);
  std::unique_ptr<FormatOverrideContext> context = FormatOverrideContext::Current().NewContext();
  context->Add(node);
  const ScopedOverride<FormatOverrideContext*> installed(&FormatOverrideContext::Install,
                                                         context.get());
  EXPECT_STREQ(curl::Error(28, "").what(), "HTTP Error 28: Zeit abgelaufen");
}

}  // namespace
