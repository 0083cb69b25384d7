#include "Shared/Portable/Vantreel/HTTP/ParentFailureTally.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/ParentFailureLog.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Host "p" is the parent of "_S", host "q" of "_T"; any other host is no parent.
std::optional<CopiedUString<UTF8>> TwoParents(UText<UTF8> url) {
  const std::string text = url.StdString();
  if (text.starts_with("http://p/")) {
    return CopiedUString<UTF8>("_S");
  }
  if (text.starts_with("http://q/")) {
    return CopiedUString<UTF8>("_T");
  }
  return std::nullopt;
}

struct ParentFailureTallyTest : testing::Test {
  void Refused(const std::string& url, ParentFailureTally* counted = nullptr) {
    try {
      throw curl::Error(7, UText<UTF8>("Connection refused"));
    } catch (const std::exception& failure) {
      log.NoteFailure(UText<UTF8>(url), 0, UText<UTF8>(), failure,
                      counted != nullptr ? counted : &tally);
    }
  }
  void Answered(const std::string& url, std::int32_t status,
                ParentFailureTally* counted = nullptr) {
    log.NoteAnswer(UText<UTF8>(url), status, UText<UTF8>(), counted != nullptr ? counted : &tally);
  }
  std::vector<std::string> Said() { return recording.Messages(); }

  LogManagerRecording recording{kCriticalChannel};
  ParentFailureLog log{&TwoParents};
  ParentFailureTally tally{"Downloads"};
};

constexpr char kRefusedWords[] = "HTTP Error 7: Couldn't connect to server: Connection refused";

// A round of many failing URLs is one line with their count, the first URLs as examples (without
// their query) and the setting; the URLs say no line of their own, and a URL that is no parent's
// is not counted. A round that fails the same way again says nothing more until a request to that
// parent succeeded; a new kind, or another parent, is said at once.
TEST_F(ParentFailureTallyTest, ARoundIsOneLineAndSaidAgainOnlyAfterASuccess) {
  for (int i = 0; i < 50; ++i) {
    Refused("http://p/qzmirror/downloads/sha1/" + std::to_string(i) + "?x=1");
  }
  Refused("http://internet.test/file");
  Refused("http://p/qzmirror/downloads/sha1/0");
  EXPECT_THAT(Said(), IsEmpty());
  tally.SayRound();
  EXPECT_THAT(Said(), ElementsAre(std::string("Downloads: 51 requests to the parent relay failed "
                                              "this round: ") +
                                  kRefusedWords +
                                  " (such as http://p/qzmirror/downloads/sha1/0, "
                                  "http://p/qzmirror/downloads/sha1/1, "
                                  "http://p/qzmirror/downloads/sha1/2) (setting _S)"));

  // The same outage: nothing; a new kind and another parent: a line each.
  Refused("http://p/a");
  Answered("http://p/b", 502);
  Refused("http://q/c");
  // A success of another parent leaves the outage of "_S" as it was.
  Answered("http://q/d", 200);
  tally.SayRound();
  tally.SayRound();
  const std::vector<std::string> said = Said();
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[1],
            "Downloads: 1 request to the parent relay failed this round: the parent answered 502 "
            "Bad Gateway (such as http://p/b) (setting _S)");
  EXPECT_THAT(said[2], testing::StartsWith("Downloads: 1 request to the parent relay failed this "
                                           "round: HTTP Error 7"));
  EXPECT_THAT(said[2], testing::EndsWith("(such as http://q/c) (setting _T)"));

  Refused("http://p/e");
  tally.SayRound();
  EXPECT_EQ(Said().size(), 3u);
  Answered("http://p/h", 206);
  Refused("http://p/i");
  Refused("http://p/j");
  tally.SayRound();
  ASSERT_EQ(Said().size(), 4u);
  EXPECT_EQ(Said()[3],
            std::string("Downloads: 2 requests to the parent relay failed this round: ") +
                kRefusedWords + " (such as http://p/i, http://p/j) (setting _S)");
}

// A work tally's failures reach the round only when the work failed in the end: a download whose
// mirror request failed and whose own source then gave it says nothing. Its successes count for
// the round at once, so that an outage said is said again after one.
TEST_F(ParentFailureTallyTest, AWorkTallyCountsInTheRoundOnlyOnceTheWorkFailed) {
  {
    ParentFailureTally succeeded(ParentFailureTally::WorkOf{tally});
    Refused("http://p/qzmirror/downloads/sha1/0", &succeeded);
  }
  tally.SayRound();
  EXPECT_THAT(Said(), IsEmpty());

  for (const char* url :
       {"http://p/qzmirror/downloads/sha1/1", "http://p/qzmirror/downloads/sha1/2"}) {
    ParentFailureTally failed(ParentFailureTally::WorkOf{tally});
    Refused(url, &failed);
    failed.CountInRound();
  }
  tally.SayRound();
  EXPECT_THAT(Said(), ElementsAre(std::string("Downloads: 2 requests to the parent relay failed "
                                              "this round: ") +
                                  kRefusedWords +
                                  " (such as http://p/qzmirror/downloads/sha1/1, "
                                  "http://p/qzmirror/downloads/sha1/2) (setting _S)"));

  ParentFailureTally again(ParentFailureTally::WorkOf{tally});
  Answered("http://p/qzmirror/downloads/sha1/3", 200, &again);
  Refused("http://p/qzmirror/downloads/sha1/4", &again);
  again.CountInRound();
  tally.SayRound();
  EXPECT_EQ(Said().size(), 2u);
}

}  // namespace
