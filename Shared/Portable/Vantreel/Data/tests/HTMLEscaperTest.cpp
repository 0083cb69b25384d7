/*
 * Checks the text that HTMLEscaper produces for special bytes under its option flags, and the
 * exact calls it makes on the receiver behind it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/HTMLEscaper.h"

namespace {

using namespace std::string_literals;

TEST(HTMLEscaperTest, EscapesTheSpecialBytesUnderEachOption) {
  struct Case {
    std::string in;
    std::uint32_t options;
    std::string out;
  };
  // The first input holds a zero byte, which the s suffix keeps in the string. With kBreakLines
  // the newline stays and the break tag follows it.
  const Case cases[] = {
      {"a<b&c>\"d\0'e"s, 0, "a&lt;b&amp;c&gt;&quot;d&#00;&#39;e"},
      {"plain text\nwith \xC3\xA9 and\ttabs", 0, "plain text\nwith \xC3\xA9 and\ttabs"},
      {"", 0, ""},
      {"<<", 0, "&lt;&lt;"},
      {"a b\n", HTMLEscaper::kEscapeBlanks | HTMLEscaper::kBreakLines, "a&nbsp;b\n<br />"},
      {"a&b", HTMLEscaper::kKeepAmpersands, "a&b"},
      // Apostrophes stay escaped whatever the options, so attribute values cannot be closed.
      {"x='y'", HTMLEscaper::kKeepAmpersands, "x=&#39;y&#39;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HTMLEscape(c.in, c.options), UText<UTF8>(c.out));
  }
}

TEST(HTMLEscaperTest, ForwardsRunsAndTheFinalRunEvenWhenEmpty) {
  struct Recorder : UTextReceiver<UTF8> {
    void Begin(const UTF8&) override { calls.push_back("Begin"); }
    void Write(UText<UTF8> text) override { calls.push_back(text.StdString()); }
    void End() override { calls.push_back("End"); }
    std::vector<std::string> calls;
  } recorder;
  HTMLEscaper escaper(recorder);
  escaper.Begin(UTF8());
  escaper.Write("ab<");
  escaper.End();
  // The bytes before '<' go out as one piece and the entity as another; nothing follows it, yet an
  // empty run still arrives before End.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"Begin", "ab", "&lt;", "", "End"}));
}

}  // namespace
