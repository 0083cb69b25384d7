#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Relay/Downloads/Manager/DownloadDialJudge.h"
#include "Relay/Downloads/Manager/DownloadWhitelist.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "tests/fakes/ASCIICharacterSetNames.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct MatchCase {
  std::string file;
  std::string url;
  bool passes;
};

TEST(DownloadWhitelistTest, MatchesTheWholeURLCaseSensitively) {
  const std::vector<MatchCase> cases = {
      {"^https?://good\\.example$\n", "http://good.example/a", false},
      {"^https?://good\\.example/.*\n", "http://good.example/a", true},
      {"^https?://good\\.example/.*\n", "ftp://good.example/a", false},
      // A search would find "good" inside the URL; only a whole match counts.
      {"good\n", "http://good.example/", false},
      {"^http://a/\n", "HTTP://A/", false},
      {"^http://a/\n", "http://a/", true},
      // An empty line is an expression that matches only the empty URL.
      {"x\n\nz\n", "", true},
      {"x\n\nz\n", "y", false},
      {"x\n\nz\n", "z", true},
      // No trimming: the blank belongs to the expression.
      {"http://a/ \n", "http://a/", false},
      {"", "", false},
  };
  for (const MatchCase& test : cases) {
    SCOPED_TRACE(test.file + " / " + test.url);
    ScratchDirectory scratch;
    WriteFile(scratch.Path("DownloadWhitelist.txt"), test.file);
    DownloadWhitelist whitelist(ASCIICharacterSetNames());
    whitelist.Load(scratch.Location("DownloadWhitelist.txt"));
    EXPECT_EQ(whitelist.Matches(test.url), test.passes);
  }
}

// The line that a refused download's line offers, written in the file, lets that URL and the
// others of its scheme and authority pass, and no other host or port.
TEST(DownloadWhitelistTest, TheOfferedLineLetsTheRefusedURLsOriginPass) {
  const struct {
    std::string url;
    std::string expression;
    std::string other;  // of another origin
  } cases[] = {
      {"http://127.0.6.1:8080/x?a=b", "http://127\\.0\\.6\\.1:8080/.*", "http://127.0.6.1/x"},
      {"http://localhost/f", "http://localhost/.*", "http://localhostx/f"},
      {"https://u:secret@h.example/f", "https://[^/]*@h\\.example/.*", "https://h.example/f"},
      {"http://[::127.0.0.1]:81/f", "http://\\[::127\\.0\\.0\\.1\\]:81/.*",
       "http://[::127.0.0.2]:81/f"},
      {"http://h+(x)/f", "http://h\\+\\(x\\)/.*", "http://hh(x)/f"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.url);
    EXPECT_EQ(WhitelistExpressionFor(UText<UTF8>(test.url)), test.expression);
    ScratchDirectory scratch;
    WriteFile(scratch.Path("DownloadWhitelist.txt"), test.expression + "\n");
    DownloadWhitelist whitelist(ASCIICharacterSetNames());
    whitelist.Load(scratch.Location("DownloadWhitelist.txt"));
    EXPECT_TRUE(whitelist.Matches(UText<UTF8>(test.url)));
    EXPECT_FALSE(whitelist.Matches(UText<UTF8>(test.other)));
  }
}

// The file is read in the system default character set and matched in the content files' one.
TEST(DownloadWhitelistTest, ReadsAndMatchesInTheGivenCharacterSets) {
  ScratchDirectory scratch;
  WriteFile(scratch.Path("w.txt"), "^http://a/caf\xE9$\n");
  DownloadWhitelist latin1(CharacterSetNames("ISO-8859-1", "ISO-8859-1"));
  latin1.Load(scratch.Location("w.txt"));
  EXPECT_TRUE(latin1.Matches("http://a/caf\xC3\xA9"));
  // Read as UTF-8 the line is malformed; in US-ASCII the pattern has no "\xE9" to match.
  DownloadWhitelist utf8(CharacterSetNames("ISO-8859-1", "UTF-8"));
  EXPECT_THROW(utf8.Load(scratch.Location("w.txt")), CharacterSetResult);
  LogRecorder log;
  DownloadWhitelist ascii(CharacterSetNames("US-ASCII", "ISO-8859-1"));
  ascii.Load(scratch.Location("w.txt"));
  EXPECT_EQ(ascii.ExpressionCountForTest(), 0u);
}

TEST(DownloadWhitelistTest, ABadLineIsLoggedAndSkipped) {
  ScratchDirectory scratch;
  WriteFile(scratch.Path("w.txt"), "^https?://good\\.example$\n[\n^http://other/.*\n");
  LogRecorder log;
  DownloadWhitelist whitelist(ASCIICharacterSetNames());
  whitelist.Load(scratch.Location("w.txt"));
  EXPECT_EQ(whitelist.ExpressionCountForTest(), 2u);
  EXPECT_THAT(log.LinesOn(kCriticalChannel),
              ElementsAre("Discarding bad regex in DownloadWhitelist (line 2): ["));
  EXPECT_TRUE(whitelist.Matches("http://good.example"));
  EXPECT_TRUE(whitelist.Matches("http://other/x"));
}

TEST(DownloadWhitelistTest, AMissingFileLoadsNothingAndLoadsAppendUntilCleared) {
  ScratchDirectory scratch;
  DownloadWhitelist whitelist(ASCIICharacterSetNames());
  whitelist.Load(scratch.Location("missing.txt"));
  EXPECT_EQ(whitelist.ExpressionCountForTest(), 0u);
  EXPECT_FALSE(whitelist.Matches(""));

  WriteFile(scratch.Path("w.txt"), "a\n");
  whitelist.Load(scratch.Location("w.txt"));
  whitelist.Load(scratch.Location("w.txt"));
  EXPECT_EQ(whitelist.ExpressionCountForTest(), 2u);
  whitelist.Clear();
  EXPECT_FALSE(whitelist.Matches("a"));
}

TEST(DownloadWhitelistTest, AFileThatCannotBeReadLeavesLoad) {
  ScratchDirectory scratch;
  // A folder in the file's place exists but cannot be read as lines.
  std::filesystem::create_directory(scratch.Path("dir"));
  DownloadWhitelist whitelist(ASCIICharacterSetNames());
  EXPECT_THROW(whitelist.Load(scratch.Location("dir")), FileIOError);
}

TEST(DownloadWhitelistTest, AURLThatCannotBeMatchedIsRefusedAndLogged) {
  struct Case {
    std::string expression;
    std::string url;
  };
  const std::vector<Case> cases = {
      // What "%FF" decodes to: not UTF-8.
      {".*", "http://a/\xFF"},
      // A match the regex library abandons as too complex.
      {"http://a/(a+a+)+b", "http://a/" + std::string(5000, 'a')},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expression);
    ScratchDirectory scratch;
    WriteFile(scratch.Path("w.txt"), test.expression + "\n");
    DownloadWhitelist whitelist(ASCIICharacterSetNames());
    whitelist.Load(scratch.Location("w.txt"));
    ASSERT_EQ(whitelist.ExpressionCountForTest(), 1u);
    LogRecorder log;
    bool passes = true;
    EXPECT_NO_THROW(passes = whitelist.Matches(test.url));
    EXPECT_FALSE(passes);
    const std::vector<std::string> lines = log.LinesOn(kDebugChannel);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("DownloadWhitelist: cannot match URL http://a/"));
    EXPECT_THAT(log.LinesOn(kCriticalChannel), IsEmpty());
  }
}

}  // namespace
