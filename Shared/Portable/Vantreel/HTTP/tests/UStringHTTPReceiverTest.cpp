#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/UStringHTTPReceiver.h"

namespace {

// The limit is checked against what was collected before each piece: a text may pass the limit by
// its last piece, and the piece after that is refused without touching the target.
TEST(UStringHTTPReceiverTest, PieceAfterPassingTheLimitIsRefused) {
  CopiedUString<UTF8> target("before");
  UStringHTTPReceiver<CopiedUString<UTF8>> receiver(target, 4);
  receiver.Begin(UTF8());
  receiver.Write("abcd");
  receiver.Write("ef");
  EXPECT_EQ(receiver.Builder().Text(), "abcdef");
  try {
    receiver.Write("g");
    FAIL() << "no refusal";
  } catch (const HTTPBodySizeLimitReached& e) {
    EXPECT_EQ(e.Message().StdString(),
              "The request cannot be fulfilled because the maximum size for the HTTP body has "
              "been reached.");
  }
  EXPECT_EQ(target.Text(), "before");

  AutoUString<UTF8> exact;
  UStringHTTPReceiver<AutoUString<UTF8>> within(exact, 4);
  within.Begin(UTF8());
  within.Write("ab");
  within.Write("cd");
  within.Write("");
  within.End();
  EXPECT_EQ(exact.Text(), "abcd");
}

}  // namespace
