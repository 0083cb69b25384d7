/*
 * Pins how a parent's chunk answer is read into a kind and three numbers, and which status text a
 * refused answer yields.
 */
#include <gtest/gtest.h>

#include <string>

#include "Relay/ReportUpload/Uploads/UploadResult.h"

namespace {

using Kind = UploadResult::Kind;

// Each field is the first digit run after its comma; a missing comma refuses the answer.
TEST(UploadResultTest, ReadsTheThreeFieldsOrSaysWhichCommaIsMissing) {
  struct Case {
    const char* value;
    Kind kind;
    std::uint64_t position;
    std::uint64_t rate;
    std::uint32_t chunk;
  };
  // The prefix matches in either case but needs its "=". A field without digits reads 0, and so
  // does a chunk limit too large for 32 bits: 99999999999 gives 0, not the maximum. Refused
  // answers leave all three numbers 0, even where a 500 was given.
  const Case cases[] = {
      {"Success=200,0,65536\r\n", Kind::kAccepted, 200, 0, 65536},
      {"SUCCESS= 7 , x9 ,y", Kind::kAccepted, 7, 9, 0},
      {"success=,,", Kind::kAccepted, 0, 0, 0},
      {"Success=1,2,99999999999", Kind::kAccepted, 1, 2, 0},
      {"Success=500", Kind::kNoFirstComma, 0, 0, 0},
      {"Success=500,25600", Kind::kNoSecondComma, 0, 0, 0},
      {"Failure=1,2,3", Kind::kNotSuccess, 0, 0, 0},
      {"Success", Kind::kNotSuccess, 0, 0, 0},
      {"", Kind::kNotSuccess, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const UploadResult result = ReadUploadResult(c.value);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.position, c.position);
    EXPECT_EQ(result.rate, c.rate);
    EXPECT_EQ(result.chunkLimit, c.chunk);
  }
}

TEST(UploadResultTest, ARefusalShowsTheTrimmedAnswerOrTheMissingHeaderText) {
  EXPECT_EQ(RefusedChunkStatus(" \r\nclass NotANumeral\r\n\t").Text().StdString(),
            "class NotANumeral");
  // Whitespace alone trims to nothing, so the fixed text is shown instead.
  EXPECT_EQ(RefusedChunkStatus(" \r\n ").Text().StdString(),
            "Error: invalid or missing result header in server response");
}

}  // namespace
