#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "tests/fakes/MessageRecorders.h"

namespace {

struct LineCase {
  const char* name;
  std::string in;
  std::string out;
};
const LineCase kLineCases[] = {
    {"CrCrIsTwoBreaks", "a\r\rb", "<0>a[1,2][2,3]b|4"},
    {"LfLfIsTwoBreaks", "a\n\nb", "<0>a[1,2][2,3]b|4"},
    {"CrLfAndLfCrAreOneBreakEach", "a\r\nb\n\rc", "<0>a[1,3]b[4,6]c|7"},
    {"LfCrLfIsAPairThenALoneLf", "\n\r\n", "<0>[0,2][2,3]|3"},
    {"BreakAtTheEndLeavesAnEmptyLastLine", "a\r", "<0>a[1,2]|2"},
    {"EmptyStream", "", "<0>|0"},
    {"NoBreak", "abc", "<0>abc|3"},
};

// A break byte at the end of a block must wait for the next block; the calls and offsets must be
// the same however the stream is cut. One maker serves every run, so Begin must reset it.
TEST(LineMakerTest, LinesAndOffsetsDoNotDependOnBlockSize) {
  std::string log;
  LineRecorder recorder(log);
  LineMaker maker(recorder);
  for (const LineCase& c : kLineCases) {
    for (std::size_t block : {1, 2, 3, 64}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      log.clear();
      WriteInBlocks(maker, c.in, block);
      EXPECT_EQ(log, c.out);
    }
  }
}

}  // namespace
