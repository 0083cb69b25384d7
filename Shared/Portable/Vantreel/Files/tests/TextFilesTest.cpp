/*
 * Checks how text files become UTF-8: a byte order mark, or else the given default, chooses the
 * encoding, and the text is then read whole or line by line. The fixture writes the bytes of a
 * case to a scratch file and collects the lines from FileLineReader; one test drives FileLineLoop
 * directly to see its pieces in the file's own encoding. Many inputs are sized so that a character
 * or line break straddles the end of the reading buffer. Two small text scanners are tested at the
 * end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLineLoop.h"
#include "Shared/Portable/Vantreel/Files/FileLineReader.h"
#include "Shared/Portable/Vantreel/Files/TextFiles.h"
#include "Shared/Portable/Vantreel/Files/TextScanners.h"
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using Lines = std::vector<std::string>;

class TextFilesTest : public testing::Test {
 protected:
  // Files without a mark are read in the system's default character set, as the service gives it.
  static constexpr UText<UTF8> kSystemDefault = "UTF-8";

  // Reuses one file name, so each call overwrites the text of the call before; read a location
  // before writing again.
  FileLocation Write(const std::string& bytes) {
    WriteFile(scratch_.Path("text"), bytes);
    return scratch_.Location("text");
  }

  Lines ReadLines(const std::string& bytes) {
    Lines lines;
    for (FileLineReader reader(Write(bytes), kSystemDefault); reader.HasLine(); reader.Advance()) {
      lines.push_back(reader.Line().StdString());
    }
    return lines;
  }

  ScratchDirectory scratch_;
};

TEST_F(TextFilesTest, ByteOrderMarksChooseTheEncoding) {
  struct Case {
    std::string bytes;
    const char* label;
    std::size_t markLength;
  };
  // FF FE 00 00 also begins with the UTF-16LE mark FF FE, so the four-byte mark has to win. Bytes
  // containing NUL need the explicit length, and "a" stands in a literal of its own because it
  // would otherwise be read as a further hex digit of the escape.
  const Case cases[] = {
      {"\xEF\xBB\xBF"
       "a",
       "UTF-8", 3},
      {std::string("\xFF\xFE\x00\x00", 4), "UTF-32LE", 4},
      {std::string("\x00\x00\xFE\xFF", 4), "UTF-32BE", 4},
      {std::string("\xFF\xFE\x61\x00", 4), "UTF-16LE", 2},
      {"\xFE\xFF", "UTF-16BE", 2},
      {"\xFF", "dflt", 0},
      {"", "dflt", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const char* begin = c.bytes.data();
    const LabelledText found = DetectByteOrderMark(begin, begin + c.bytes.size(), "dflt");
    EXPECT_EQ(found.label.Text(), UText<UTF8>(c.label));
    // The result points into the caller's bytes: it skips the mark and copies nothing.
    EXPECT_EQ(found.text.begin(), begin + c.markLength);
    EXPECT_EQ(found.text.end(), begin + c.bytes.size());
  }
}

TEST_F(TextFilesTest, WholeFilesAreReadAsUTF8) {
  const UText<UTF8> utf8 = "UTF-8";
  EXPECT_EQ(ReadTextFile(Write(""), utf8), UText<UTF8>(""));
  EXPECT_EQ(ReadTextFile(Write("\xEF\xBB\xBF"
                               "caf\xC3\xA9"),
                         utf8),
            UText<UTF8>("caf\xC3\xA9"));
  // The mark overrules the UTF-8 default. E9 00 is U+00E9 in UTF-16LE, which becomes the two bytes
  // C3 A9.
  EXPECT_EQ(ReadTextFile(Write(std::string("\xFF\xFE\x61\x00\xE9\x00", 6)), utf8),
            UText<UTF8>("a\xC3\xA9"));
  EXPECT_EQ(ReadTextFile(Write(std::string("\xFF\xFE\x00\x00\x61\x00\x00\x00", 8)), utf8),
            UText<UTF8>("a"));
  EXPECT_EQ(ReadTextFile(Write("caf\xE9"), "ISO-8859-1"), UText<UTF8>("caf\xC3\xA9"));
  const std::string large(200'000, 'x');  // several chunks of the reading buffer
  EXPECT_EQ(ReadTextFile(Write(large), utf8).Length(), large.size());
  // The same bytes were valid as ISO-8859-1 above; in UTF-8, E9 starts a longer character that
  // never comes.
  EXPECT_THROW(ReadTextFile(Write("caf\xE9"), utf8), CharacterSetResult);
}

TEST_F(TextFilesTest, LineBreaksInEveryForm) {
  struct Case {
    std::string bytes;
    Lines lines;
  };
  // CR LF and LF CR each count as one break, but the same character twice makes two, with an empty
  // line between. A break at the end of the file starts no further line, so "a\n" has one line and
  // a file with nothing but a mark has none.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"ab", {"ab"}},
      {"\xEF\xBB\xBF", {}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\rb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\nb\r", {"a", "", "b"}},
      {std::string("\xFF\xFE"
                   "a\0\r\0\n\0b\0",
                   10),
       {"a", "b"}},
      {std::string("\xFE\xFF\0a\0\r\0\r\0b", 10), {"a", "", "b"}},
      {std::string("\xFF\xFE\0\0"
                   "a\0\0\0\n\0\0\0\xE9\0\0\0",
                   16),
       {"a", "\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the control and NUL bytes, which would garble the trace.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(ReadLines(c.bytes), c.lines);
  }
}

// Lines longer than the 2,048-byte buffer come back whole, never split inside a character, and a
// break split by a refill is still one break.
TEST_F(TextFilesTest, LinesCrossingTheBufferComeBackWhole) {
  const std::string longLine(5000, 'x');
  EXPECT_EQ(ReadLines(longLine + "\r\nend"), (Lines{longLine, "end"}));

  std::string wide;
  while (wide.size() < 5000) {
    wide += "\xE2\x82\xAC";  // 3 bytes each, so the buffer's end falls inside characters
  }
  EXPECT_EQ(ReadLines("\xEF\xBB\xBF" + wide + "\n" + wide), (Lines{wide, wide}));
  // Counting from the start of the file, 2,047 letters put the lead byte or the CR at byte 2,048.
  // With 2,046 the buffer ends after two of the character's three bytes, or just after CR LF; with
  // 2,045 the character just fits.
  for (std::size_t before : {2045u, 2046u, 2047u}) {
    SCOPED_TRACE(before);
    // A lead byte, or a CR, as the buffer's last byte.
    EXPECT_EQ(ReadLines(std::string(before, 'a') + "\xE2\x82\xAC"),
              (Lines{std::string(before, 'a') + "\xE2\x82\xAC"}));
    EXPECT_EQ(ReadLines(std::string(before, 'a') + "\r\nb"),
              (Lines{std::string(before, 'a'), "b"}));
  }
  // 2 + 2,045 bytes precede the CR, so it is byte 2,048 and its LF comes with the next fill, this
  // time after an earlier line in the same buffer.
  EXPECT_EQ(ReadLines("a\n" + std::string(2045, 'b') + "\r\nc"),
            (Lines{"a", std::string(2045, 'b'), "c"}));

  std::string utf16 = std::string(
      "\xFF\xFE"
      "a\0",
      4);  // the buffer's end splits a pair
  for (int i = 0; i < 1500; ++i) {
    utf16 += std::string("\x3D\xD8\x00\xDE", 4);  // U+1F600, a surrogate pair
  }
  utf16 += std::string("\r\0\n\0z\0", 6);
  const std::string face = "\xF0\x9F\x98\x80";
  std::string faces = "a";
  for (int i = 0; i < 1500; ++i) {
    faces += face;
  }
  EXPECT_EQ(ReadLines(utf16), (Lines{faces, "z"}));
}

TEST_F(TextFilesTest, PiecesReportTheirBreaksInTheFilesEncoding) {
  const FileLocation location =
      Write(std::string("\xFF\xFE"
                        "a\0\r\0\n\0",
                        8));
  WindowsPlatform::FileReadingPath path(location);
  char buffer[64];
  // The default given here is UTF-8, but the file's mark decides, as the next check shows.
  FileLineLoop loop(buffer, buffer + sizeof buffer, path, 0, "UTF-8");
  EXPECT_EQ(loop.Encoding().Text(), UText<UTF8>("UTF-16LE"));
  ASSERT_FALSE(loop.AtEnd());
  // Piece and break are the raw UTF-16LE bytes, two per character, without the mark; only
  // CurrentLineUTF8 converts them.
  EXPECT_EQ(loop.CurrentPiece().text, UText<UTF8>(std::string_view("a\0", 2)));
  EXPECT_EQ(loop.CurrentBreak().text, UText<UTF8>(std::string_view("\r\0\n\0", 4)));
  EXPECT_EQ(loop.CurrentLineUTF8(), UText<UTF8>("a"));
  loop.Next();
  EXPECT_TRUE(loop.AtEnd());
}

// A mis-encoded file is an expected failure that an ordinary catch takes, with a readable message.
TEST_F(TextFilesTest, TextWithoutAnyCompleteCharacterRaisesTheMismatch) {
  try {
    // 0x80 can only continue a character, so not one of the 4,096 bytes starts one. The reader
    // must throw instead of waiting for more input.
    ReadLines("\xEF\xBB\xBF" + std::string(4096, '\x80'));
    ADD_FAILURE() << "nothing thrown";
  } catch (const DebuggableException&) {
    EXPECT_EQ(DescribeCurrentException(),
              UText<UTF8>("Text is not in the expected encoding UTF-8"));
  }
  // C3 needs a continuation byte and "(" is none, so the valid first line does not save the file.
  EXPECT_THROW(ReadLines("ok\n\xC3("), CharacterSetResult);
  try {
    ReadLines("ok\n\xC3(");
  } catch (const CharacterSetResult& e) {
    EXPECT_EQ(e.Operation(), "FileLineLoop::TranscodeHelper");
  }
}

TEST(TextScannersTest, FirstNumberInText) {
  EXPECT_EQ(FirstNumberInText<UInt32>("x=12,34"), 12u);
  EXPECT_EQ(FirstNumberInText<UInt32>("abc"), 0u);
  // 99,999,999,999 exceeds the 32-bit maximum of 4,294,967,295 and gives 0 rather than a wrapped
  // value. The caller cannot tell this from a text without a number, or from a real 0.
  EXPECT_EQ(FirstNumberInText<UInt32>("n=99999999999"), 0u);
  EXPECT_EQ(FirstNumberInText<UInt64>("n=99999999999;"), 99'999'999'999u);
  EXPECT_EQ(FirstNumberInText<UInt64>(""), 0u);
}

TEST(TextScannersTest, HeaderValueInText) {
  // Spaces and tabs before the value are skipped, and the value stops before CR, LF or the end of
  // the text.
  const UText<UTF8> head = "HTTP/1.1 206\r\ncontent-range:  \tbytes 0-1/2\r\nx: y";
  EXPECT_EQ(HeaderValueInText(head, "content-range:"), UText<UTF8>("bytes 0-1/2"));
  EXPECT_EQ(HeaderValueInText(head, "x:"), UText<UTF8>("y"));
  EXPECT_EQ(HeaderValueInText("content-range:\n", "content-range:"), UText<UTF8>(""));
  // A name counts only at the start of a line, so the match inside "x-content-range:" is passed
  // over. Absence is reported by null pointers, which lets a caller tell it from an empty value by
  // testing begin().
  const UText<UTF8> absent = HeaderValueInText("x-content-range: 1\r\n", "content-range:");
  EXPECT_EQ(absent.begin(), nullptr);
  EXPECT_EQ(absent.end(), nullptr);
  EXPECT_EQ(HeaderValueInText("x-a: 1\na: 2", "a:"), UText<UTF8>("2"));
  EXPECT_EQ(HeaderValueInText(head, "").begin(), nullptr);
}

}  // namespace
