#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/GatherTransfer.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FileSizeLimit.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/ScriptedRequester.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/SiteParent/FakeSiteParent.h"

namespace {

// The bound of the transfers whose bound is not the point.
constexpr std::uint64_t kNoBound = UINT64_MAX;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A gather transfer against the fake parent into a scratch file, on a clock that stands still.
struct GatherTransferTest : ::testing::Test {
  ScratchDirectory scratch;
  FakeClock clock;
  ScopedClock installed{clock};
  FakeParentServer parent;
  HTTPRequester requester;
  Event stop;
  HeaderHandler handler;
  FileLocation target = scratch.Location("reply");
  // A volume with room to spare: the room's refusals are the gathers' tests (GatherSiteTest).
  VolumeRoom room{[](const FileLocation&) { return VolumeSpace{1ull << 40, 1ull << 39}; }};

  bool TargetExists() { return std::filesystem::exists(scratch.Path("reply")); }

  // The failure of a GET of the URL that must fail.
  GatherURLFailure Failure(const std::string& url) {
    try {
      GetURL(UText<UTF8>(url), target, handler, stop, requester, HTTPRequestOptions(), kNoBound,
             room);
    } catch (const GatherURLFailure& failure) {
      return failure;
    }
    ADD_FAILURE() << "no failure for " << url;
    return GatherURLFailure("none", -1);
  }
  // The request line of each request the fake received.
  std::vector<std::string> RequestLines() {
    std::vector<std::string> lines;
    for (const FakeRequest& request : parent.Requests()) {
      lines.push_back(request.RequestLine());
    }
    return lines;
  }
};

TEST_F(GatherTransferTest, AGoodAnswerIsWrittenOrOnlyCounted) {
  parent.Enqueue(FakeReply::Answer(200, "OK", "site body"));
  std::uint64_t bytes = 0;
  GetURL(UText<UTF8>(parent.URL("/f")), target, handler, stop, requester, HTTPRequestOptions(),
         kNoBound, room, &bytes);
  EXPECT_EQ(ReadFile(scratch.Path("reply")), "site body");
  EXPECT_EQ(bytes, 9u);
  EXPECT_EQ(handler.StatusCode(), 200u);
  ASSERT_TRUE(parent.WaitForRequests(1));
  EXPECT_EQ(parent.Requests()[0].Field("User-Agent"), "(Tarvok VYDGather 9.7.3.12)");

  std::filesystem::remove(scratch.Path("reply"));
  parent.Enqueue(FakeReply::Answer(200, "OK", "counted only"));
  GetURL(UText<UTF8>(parent.URL("/f")), FileLocation(), handler, stop, requester,
         HTTPRequestOptions(), kNoBound, room, &bytes);
  EXPECT_EQ(bytes, 12u);
  EXPECT_FALSE(TargetExists());
}

// An error page is never kept as a gather file, and a cut-off body is removed.
TEST_F(GatherTransferTest, ErrorAnswersAndBrokenBodiesLeaveNoFile) {
  parent.Enqueue(FakeReply::Answer(404, "Not Found", "<html>missing</html>"));
  const std::string url = parent.URL("/x/__fullsite");
  const GatherURLFailure notFound = Failure(url);
  EXPECT_EQ(notFound.Message().StdString(), "GetURL failure on " + url + ": http failure code 404");
  EXPECT_EQ(notFound.ErrorCode(), 22);
  EXPECT_EQ(notFound.HTTPStatus(), 404);
  EXPECT_FALSE(TargetExists());

  FakeReply cut = FakeReply::Answer(200, "OK", std::string(5000, 'b'));
  cut.resetAfter = cut.bytes.size() - 4000;
  parent.Enqueue(cut);
  const GatherURLFailure reset = Failure(url);
  EXPECT_NE(reset.ErrorCode(), 2);
  EXPECT_EQ(reset.HTTPStatus(), 0);
  EXPECT_FALSE(TargetExists());
}

// Every body is read only up to the transfer's bound, whatever its status and however it is
// framed: one that passes it ends the transfer, and nothing of it is left.
TEST_F(GatherTransferTest, EveryBodyIsReadOnlyUpToItsBound) {
  constexpr std::uint64_t kBound = 200'000;
  const std::string atBound(kBound, 'a');
  FakeReply errorPage = FakeSiteParent::EndlessAnswer(false);
  errorPage.bytes = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    FakeReply reply;
    bool passes;
  } cases[] = {
      {"AtTheBound", FakeReply::Answer(200, "OK", atBound), true},
      {"OneByteMore", FakeReply::Answer(200, "OK", atBound + "b"), false},
      {"EndlessChunked", FakeSiteParent::EndlessAnswer(true), false},
      {"EndlessUntilClose", FakeSiteParent::EndlessAnswer(false), false},
      {"EndlessErrorPage", errorPage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(scratch.Path("reply"));
    parent.Enqueue(c.reply);
    const std::string url = parent.URL("/site/answer");
    if (c.passes) {
      GetURL(UText<UTF8>(url), target, handler, stop, requester, HTTPRequestOptions(), kBound,
             room);
      EXPECT_EQ(ReadFile(scratch.Path("reply")), atBound);
      continue;
    }
    try {
      GetURL(UText<UTF8>(url), target, handler, stop, requester, HTTPRequestOptions(), kBound,
             room);
      ADD_FAILURE() << "no failure";
    } catch (const GatherAnswerTooLarge& failure) {
      EXPECT_EQ(failure.Message().StdString(),
                "GetURL failure on " + url + ": the answer passed its bound of 200000 bytes");
      EXPECT_EQ(failure.ErrorCode(), 2);
    }
    EXPECT_FALSE(TargetExists());
  }
}

// The bound is the request's, kept by whatever requester carries it, not only by the client: a
// scripted transport that hands the whole body on still has the block past the bound refused,
// with the gather's words, and the part already written goes.
TEST_F(GatherTransferTest, ARequesterThatIsNotTheClientKeepsTheBound) {
  constexpr std::uint64_t kBound = 1000;
  for (const std::uint64_t length : {kBound, kBound + 1}) {
    SCOPED_TRACE(length);
    std::filesystem::remove(scratch.Path("reply"));
    ScriptedRequester scripted(clock);
    scripted.answer = {{0, std::string(600, 'a')}, {0, std::string(length - 600, 'b')}};
    const std::string url = "http://site.example/answer";
    try {
      std::uint64_t bytes = 0;
      GetURL(UText<UTF8>(url), target, handler, stop, scripted, HTTPRequestOptions(), kBound, room,
             &bytes);
      EXPECT_EQ(length, kBound);
      EXPECT_EQ(bytes, kBound);
      EXPECT_EQ(ReadFile(scratch.Path("reply")), std::string(600, 'a') + std::string(400, 'b'));
    } catch (const GatherAnswerTooLarge& failure) {
      EXPECT_EQ(length, kBound + 1);
      EXPECT_EQ(failure.Message().StdString(),
                "GetURL failure on " + url + ": the answer passed its bound of 1000 bytes");
      EXPECT_FALSE(TargetExists());
    }
  }
}

TEST_F(GatherTransferTest, AFailedWriteOfTheTargetIsAFileFailure) {
  parent.Enqueue(FakeReply::Answer(200, "OK", std::string(64 * 1024, 'z')));
  const std::string url = parent.URL("/big");
  std::optional<GatherURLFailure> failure;
  {
    const FileSizeLimit limit(1000);
    failure.emplace(Failure(url));
  }
  EXPECT_EQ(failure->ErrorCode(), 2);
  EXPECT_THAT(failure->Message().StdString(), StartsWith("GetURL failure on " + url + ": "));
  // The file error's own text (it names the file), not the transfer's.
  EXPECT_THAT(failure->Message().StdString(), HasSubstr(scratch.Path("reply")));
  EXPECT_THAT(failure->Message().StdString(), Not(HasSubstr("HTTP Error")));
  EXPECT_FALSE(TargetExists());
}

TEST_F(GatherTransferTest, AnyFailureWhileStoppingIsACancellation) {
  stop.Set();
  parent.Enqueue(FakeReply::Answer(500, "Internal Server Error"));
  EXPECT_THROW(GetURL(UText<UTF8>(parent.URL("/a")), target, handler, stop, requester,
                      HTTPRequestOptions(), kNoBound, room),
               GatherCancelled);
  EXPECT_THROW(GetURL("file:///etc/passwd", target, handler, stop, requester, HTTPRequestOptions(),
                      kNoBound, room),
               GatherCancelled);
}

TEST_F(GatherTransferTest, OnlyHTTPAndHTTPSAreFetchedRedirectsIncluded) {
  for (const char* url : {"file:///x", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "/relative",
                          "127.0.0.1:80/x"}) {
    SCOPED_TRACE(url);
    const GatherURLFailure failure = Failure(url);
    EXPECT_EQ(failure.Message().StdString(),
              std::string("GetURL failure on ") + url + ": URL scheme not allowed");
    EXPECT_EQ(failure.ErrorCode(), 2);
  }
  EXPECT_TRUE(parent.Requests().empty());

  parent.Enqueue(FakeReply::Redirect(302, "ftp://127.0.0.1/x"));
  std::string upper = parent.URL("/moved");
  upper.replace(0, 4, "HTTP");
  EXPECT_EQ(Failure(upper).ErrorCode(), 1);
  EXPECT_EQ(RequestLines(), std::vector<std::string>{"GET /moved HTTP/1.1"});
}

TEST_F(GatherTransferTest, APasswordInTheURLIsMaskedInTheFailure) {
  const int port = parent.Port();
  parent.Stop();
  const std::string url = "http://u:secret@127.0.0.1:" + std::to_string(port) + "/p";
  const GatherURLFailure failure = Failure(url);
  EXPECT_EQ(failure.ErrorCode(), 7);
  EXPECT_THAT(failure.Message().StdString(),
              StartsWith("GetURL failure on http://u:XXXXX@127.0.0.1:"));
  EXPECT_THAT(failure.Message().StdString(), Not(HasSubstr("secret")));
}

TEST_F(GatherTransferTest, TheOverrideTakesTheLastSegment) {
  const std::string override = parent.URL("/o/");
  GetURLAtAddress("http://elsewhere/p/f.txt", target, UText<UTF8>(override), stop, requester,
                  HTTPRequestOptions(), kNoBound, room);
  GetURLAtAddress("http://elsewhere/p/", target, UText<UTF8>(override), stop, requester,
                  HTTPRequestOptions(), kNoBound, room);
  GetURLAtAddress(UText<UTF8>(parent.URL("/plain/g")), target, "", stop, requester,
                  HTTPRequestOptions(), kNoBound, room);
  EXPECT_EQ(RequestLines(), (std::vector<std::string>{"GET /o/f.txt HTTP/1.1", "GET /o/ HTTP/1.1",
                                                      "GET /plain/g HTTP/1.1"}));
  const struct {
    const char* url;
    const char* last;
  } cases[] = {{"http://h/a/b.txt", "b.txt"}, {"http://h/a/", ""}, {"name", "name"}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(URLLastSegmentText(c.url).Text().StdString(), c.last) << c.url;
  }
}

TEST_F(GatherTransferTest, TheTimeParameterIsTheClocksSecond) {
  const std::string seconds =
      std::to_string(FakeClock::kDefaultWallMicroseconds / kMicrosecondsPerSecond);
  GetURLWithTimeParameter(UText<UTF8>(parent.URL("/d")), target, handler, stop, requester,
                          HTTPRequestOptions(), kNoBound, room);
  clock.Advance(kMicrosecondsPerSecond - 1);
  GetURLWithTimeParameter(UText<UTF8>(parent.URL("/d?a=1&b")), target, handler, stop, requester,
                          HTTPRequestOptions(), kNoBound, room);
  EXPECT_EQ(RequestLines(), (std::vector<std::string>{"GET /d?Time=" + seconds + " HTTP/1.1",
                                                      "GET /d?a=1&b&Time=" + seconds +
                                                          " HTTP/1.1"}));
}

}  // namespace
