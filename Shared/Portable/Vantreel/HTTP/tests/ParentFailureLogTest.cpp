#include "Shared/Portable/Vantreel/HTTP/ParentFailureLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kURL[] = "http://relay:secret@parent.test:52311/cgi-bin/qzenterprise/x.exe";
constexpr char kShown[] =
    "Exchange with the parent relay at "
    "http://relay:XXXXX@parent.test:52311/cgi-bin/qzenterprise/x.exe failed: ";

// Every URL is the parent's, held by the setting "_S".
constexpr char kSetting[] = " (setting _S)";
std::optional<CopiedUString<UTF8>> EveryURL(UText<UTF8>) { return CopiedUString<UTF8>("_S"); }

// How a request ended: raised `failure` (none: returned) after the parent's `status`.
struct Ending {
  std::int32_t status = 0;
  const char* reason = "";
  std::function<void()> raise;
};

void Note(ParentFailureLog& log, const std::string& url, const Ending& ending) {
  if (!ending.raise) {
    log.NoteAnswer(UText<UTF8>(url), ending.status, UText<UTF8>(ending.reason));
    return;
  }
  try {
    ending.raise();
  } catch (const std::exception& failure) {
    log.NoteFailure(UText<UTF8>(url), ending.status, UText<UTF8>(ending.reason), failure);
  }
}

template <class E, class... Arguments>
std::function<void()> Raise(Arguments... arguments) {
  return [=] { throw E(arguments...); };
}

const Ending kRefused{0, "", Raise<curl::Error>(7, UText<UTF8>("Connection refused"))};
const Ending kSuccess{200, "OK", {}};

struct ParentFailureLogTest : testing::Test {
  std::vector<std::string> Said() { return recording.Messages(); }
  LogManagerRecording recording{kCriticalChannel};
};

// What a request's end says: the transfer's own words, the status the parent gave, or nothing for
// what is no failure of the exchange with the parent.
TEST_F(ParentFailureLogTest, EachEndingSaysTheTransfersOwnWordsOrNothing) {
  const struct {
    const char* name;
    Ending ending;
    const char* words;  // null: no line
  } kCases[] = {
      {"Refused", kRefused, "HTTP Error 7: Couldn't connect to server: Connection refused"},
      {"TLS", {0, "", Raise<curl::Error>(60, UText<UTF8>("unable to get local issuer"))},
       "HTTP Error 60: Peer certificate cannot be authenticated with given CA certificates: "
       "unable to get local issuer"},
      {"TimedOut", {200, "OK", Raise<curl::Error>(28, UText<UTF8>(""))},
       "HTTP Error 28: Timeout was reached"},
      {"TooLarge", {200, "OK", Raise<HTTPAnswerTooLarge>(UText<UTF8>("http://p/a"), 10)},
       "The answer from http://p/a passed its limit of 10 bytes"},
      {"StatusTheRoadRefused", {0, "", Raise<UnexpectedHTTPResponse>(404, UText<UTF8>("Gone"))},
       "the parent answered 404 Gone"},
      {"StatusTheReceiverStoppedOn", {503, "", Raise<curl::Error>(23, UText<UTF8>(""))},
       "the parent answered 503 Service Unavailable"},
      {"ServerErrorTaken", {500, "Broken", {}}, "the parent answered 500 Broken"},
      {"ReceiverRefusedAGoodAnswer", {200, "OK", Raise<curl::Error>(23, UText<UTF8>(""))}, nullptr},
      {"ReceiversOwnFailure", {200, "OK", Raise<std::runtime_error>("disk full")}, nullptr},
      {"Stopped", {0, "", Raise<StopRequest>()}, nullptr},
      {"Stopped404", {404, "Not Found", Raise<StopRequest>()}, nullptr},
      {"ThisRelay",
       {0, "", Raise<ParentURLNamesThisRelay>(UText<UTF8>("_S"), UText<UTF8>("http://me/"))},
       nullptr},
      {"ClientErrorTaken", {404, "Not Found", {}}, nullptr},
      {"Success", kSuccess, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ParentFailureLog log(&EveryURL);
    const std::size_t before = Said().size();
    Note(log, std::string(kURL) + "?ComputerID=5&Password=p#f", c.ending);
    const std::vector<std::string> all = Said();
    const std::vector<std::string> said(all.begin() + before, all.end());
    if (c.words == nullptr) {
      EXPECT_THAT(said, IsEmpty());
    } else {
      EXPECT_THAT(said, ElementsAre(std::string(kShown) + c.words + kSetting));
    }
  }
}

// Once for each URL (whatever its query) and kind of failure, until that URL succeeds; then again.
TEST_F(ParentFailureLogTest, AFailureIsSaidOnceForItsURLAndKindUntilTheURLSucceeds) {
  ParentFailureLog log(&EveryURL);
  const std::string other = "http://parent.test:52311/cgi-bin/qzenterprise/y.exe";
  const Ending timedOut{0, "", Raise<curl::Error>(28, UText<UTF8>(""))};
  Note(log, std::string(kURL) + "?a=1", kRefused);
  Note(log, std::string(kURL) + "?a=2", kRefused);
  // The same URL, its password changed: one server, one line.
  Note(log, "http://relay:changed@parent.test:52311/cgi-bin/qzenterprise/x.exe", kRefused);
  Note(log, kURL, timedOut);
  Note(log, other, kRefused);
  Note(log, other, kSuccess);
  Note(log, kURL, kRefused);
  EXPECT_EQ(Said().size(), 3u);
  Note(log, kURL, kSuccess);
  Note(log, kURL, kRefused);
  Note(log, kURL, timedOut);
  Note(log, other, kRefused);
  const std::vector<std::string> said = Said();
  ASSERT_EQ(said.size(), 6u);
  EXPECT_THAT(said[0], testing::StartsWith(kShown));
  EXPECT_THAT(said[1], testing::EndsWith("HTTP Error 28: Timeout was reached (setting _S)"));
  EXPECT_THAT(said[2], testing::HasSubstr(other + " failed: HTTP Error 7"));
  EXPECT_THAT(said[3], testing::HasSubstr("x.exe failed: HTTP Error 7"));
  EXPECT_THAT(said[4], testing::HasSubstr("x.exe failed: HTTP Error 28"));
  EXPECT_THAT(said[5], testing::HasSubstr(other + " failed: HTTP Error 7"));
}

// An answer about one request (a refusal, 4xx, or a request to slow down, 408, 429 or 503) while
// the URL's other requests succeed is said once for the stretch: again only once the URL went
// kRefusalsQuiet without it, whatever succeeded between; a failure of the parent (500) is said
// again after each success.
// The clock installed before the log manager starts, and taken away after it stopped.
struct ParentFailureLogClockTest : testing::Test {
  std::vector<std::string> Said() { return recording.Messages(); }
  FakeClock clock;
  const ScopedClock installed{clock};
  LogManagerRecording recording{kCriticalChannel};
};

TEST_F(ParentFailureLogClockTest, ARefusalBetweenSuccessesIsSaidOnceForTheStretch) {
  struct Case {
    const char* name;
    Ending ending;
    std::size_t saidInTheStretch;
    const char* words;
  };
  const Case cases[] = {
      {"BadRequest",
       {0, "", Raise<UnexpectedHTTPResponse>(400, UText<UTF8>("Bad Request"))},
       1,
       "the parent answered 400 Bad Request"},
      {"TooManyRequests",
       {0, "", Raise<UnexpectedHTTPResponse>(429, UText<UTF8>("Too Many Requests"))},
       1,
       "the parent answered 429 Too Many Requests"},
      {"Busy", {503, "Service Unavailable", {}}, 1, "the parent answered 503 Service Unavailable"},
      {"ServerError",
       {500, "Internal Server Error", {}},
       10,
       "the parent answered 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Said().size();
    ParentFailureLog log(&EveryURL);
    for (int round = 0; round < 10; ++round) {
      Note(log, kURL, c.ending);
      Note(log, kURL, kSuccess);
      clock.Advance(ParentFailureLog::kRefusalsQuiet / 10 - 1);
    }
    EXPECT_EQ(Said().size() - before, c.saidInTheStretch);
    clock.Advance(ParentFailureLog::kRefusalsQuiet);
    Note(log, kURL, kSuccess);
    Note(log, kURL, c.ending);
    const std::vector<std::string> said = Said();
    ASSERT_EQ(said.size() - before, c.saidInTheStretch + 1);
    EXPECT_EQ(said.back(), std::string(kShown) + c.words + kSetting);
  }
}

// The lines kept are bounded: past kKeptLines URLs the oldest may be said again.
TEST_F(ParentFailureLogTest, TheOldestLineIsForgottenPastTheBound) {
  ParentFailureLog log(&EveryURL);
  for (std::size_t i = 0; i <= ParentFailureLog::kKeptLines; ++i) {
    Note(log, "http://p/" + std::to_string(i), kRefused);
  }
  Note(log, "http://p/" + std::to_string(ParentFailureLog::kKeptLines), kRefused);
  Note(log, "http://p/0", kRefused);
  EXPECT_EQ(Said().size(), ParentFailureLog::kKeptLines + 2);
}

// A crowd of requests failing at once says it once.
TEST_F(ParentFailureLogTest, ACrowdFailingAtOnceSaysItOnce) {
  ParentFailureLog log(&EveryURL);
  std::vector<std::thread> crowd;
  for (int i = 0; i < 16; ++i) {
    crowd.emplace_back([&log] {
      for (int round = 0; round < 50; ++round) {
        Note(log, kURL, kRefused);
      }
    });
  }
  for (std::thread& thread : crowd) {
    thread.join();
  }
  EXPECT_EQ(Said().size(), 1u);
}

// By default the parent is whatever host and port a parent setting names, in any scheme, and the
// line names the setting of the request's road (whose path begins the request's for the longest
// stretch, else the first); a download's own server is not the parent.
TEST_F(ParentFailureLogTest, OnlyAHostAndPortThatAParentSettingNamesIsSaidWithItsSetting) {
  const ScratchDirectory scratch;
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults",
                                       "ParentRelayURL", "http://Parent.Test:8080/post"));
  ASSERT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1",
                                       "http://parent.test:8080"));
  ParentFailureLog log;
  Note(log, "http://parent.test:8080/post/it", kRefused);
  Note(log, "https://PARENT.test:8080/tls", kRefused);
  Note(log, "http://parent.test/default-port", kRefused);
  Note(log, "http://internet.test:8080/download", kRefused);
  // The registration parent's default: this machine's relay port.
  Note(log, "http://127.0.0.1:52311/key-exchange", kRefused);
  // The relay status goes to the registration parent's host, as a base URL names it too.
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager",
                                       "ParentRelayHost", "http://127.0.0.1:52311"));
  Note(log, "http://127.0.0.1:52311/relay-status", kRefused);
  const std::vector<std::string> said = Said();
  ASSERT_EQ(said.size(), 4u);
  EXPECT_THAT(said[0], testing::HasSubstr("/post/it failed: HTTP Error 7: "));
  EXPECT_THAT(said[0], testing::EndsWith(" (setting _VYDRelay_PostResults_ParentRelayURL)"));
  EXPECT_THAT(said[1], testing::HasSubstr("/tls failed"));
  EXPECT_THAT(said[1], testing::EndsWith(" (setting __Relay_Control_Server1)"));
  EXPECT_THAT(said[2], testing::HasSubstr("/key-exchange failed"));
  EXPECT_THAT(said[2],
              testing::EndsWith(" (setting _Dazovevari Ruruvo_ClientRegister_ParentRelayURL)"));
  EXPECT_THAT(said[3], testing::HasSubstr("/relay-status failed"));
  EXPECT_THAT(said[3],
              testing::EndsWith(" (setting _Dazovevari Ruruvo_ClientRegister_ParentRelayURL)"));
  // The upload host and the parent server naming one parent: the uploads' path is the upload
  // setting's, every other path the parent server's.
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager",
                                       "ParentRelayHost", "http://parent.test:8080"));
  Note(log, "http://parent.test:8080/cgi-bin/qzenterprise/postfile.exe", kRefused);
  Note(log, "http://parent.test:8080/DownloadRequest", kRefused);
  const std::vector<std::string> shared = Said();
  ASSERT_EQ(shared.size(), 6u);
  EXPECT_THAT(shared[4], testing::EndsWith(" (setting _VYDRelay_UploadManager_ParentRelayHost)"));
  EXPECT_THAT(shared[5], testing::HasSubstr("/DownloadRequest failed"));
  EXPECT_THAT(shared[5], testing::EndsWith(" (setting __Relay_Control_Server1)"));
}

}  // namespace
