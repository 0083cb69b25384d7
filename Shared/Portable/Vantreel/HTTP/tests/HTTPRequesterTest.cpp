#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTP200ResponseReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/tests/HTTPClientTestSupport.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

class HTTPRequesterTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  FakeParentServer server_;
  HTTPRequester requester_;
};

// The plain operations hand every status to the caller's receiver; the recording ones accept only
// a 200.
TEST_F(HTTPRequesterTest, OnlyTheRecordingOperationsJudgeTheStatus) {
  server_.SetDefaultReply(FakeReply::Answer(404, "Not Found", "missing", {"X-Why: gone"}));
  HTTPResponse response;
  HTTPResponseMaker maker(response);
  requester_.SendGetRequest(server_.URL("/x"), maker, HTTPHeaderMap(), nullptr, false,
                            HTTPRequestOptions());
  EXPECT_EQ(response.StatusCode(), 404);
  EXPECT_EQ(response.Body(), "missing");
  EXPECT_EQ(response.Headers().FindFirst("x-why"), "gone");

  try {
    requester_.SendGetForText(server_.URL("/x"), false, HTTPHeaderMap());
    ADD_FAILURE() << "raised nothing";
  } catch (const UnexpectedHTTPResponse& failure) {
    EXPECT_EQ(failure.StatusCode(), 404);
    EXPECT_STREQ(failure.what(), "Unexpected HTTP response: 404 Not Found");
  }
  EXPECT_THROW(requester_.SendPostForText(server_.URL("/x"), "b", HTTPHeaderMap(), nullptr, false,
                                          HTTPRequestOptions()),
               UnexpectedHTTPResponse);
}

TEST_F(HTTPRequesterTest, RecordingOperationsReturnTheWholeAnswer) {
  server_.SetDefaultReply(FakeReply::Answer(200, "OK", "answer", {"X-Kind: text"}));
  const HTTPResponse got = requester_.SendGetForText(server_.URL("/get"), false, HTTPHeaderMap());
  EXPECT_EQ(got.StatusCode(), 200);
  EXPECT_EQ(got.Body(), "answer");
  EXPECT_EQ(got.Headers().FindFirst("x-kind"), "text");

  const HTTPResponse posted = requester_.SendPostForText(
      server_.URL("/post"), "", Fields({"X-Caller", "1"}), nullptr, false, HTTPRequestOptions());
  EXPECT_EQ(posted.Body(), "answer");

  const std::string fileBytes(10000, 'f');
  WriteFile(scratch_.Path("upload.bin"), fileBytes);
  requester_.SendPostFromFile(server_.URL("/file"), scratch_.Location("upload.bin"),
                              HTTPHeaderMap(), HTTPRequestOptions());
  EXPECT_THROW(requester_.SendPostFromFile(server_.URL("/file"), scratch_.Location("none"),
                                           HTTPHeaderMap(), HTTPRequestOptions()),
               FileNotFoundError);

  HTTPResponse ignored;
  HTTPResponseMaker maker(ignored);
  requester_.SendPostRequest(server_.URL("/raw"), "raw", maker, HTTPHeaderMap(), nullptr);

  const std::vector<FakeRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].RequestLine(), "GET /get HTTP/1.1");
  EXPECT_EQ(requests[1].RequestLine(), "POST /post HTTP/1.1");
  EXPECT_EQ(requests[1].Field("Content-Length"), "0");
  EXPECT_FALSE(requests[1].Field("Content-Type").has_value());
  EXPECT_EQ(requests[1].Field("X-Caller"), "1");
  EXPECT_EQ(requests[2].body, fileBytes);
  EXPECT_EQ(requests[3].body, "raw");
}

// A 200's body goes to the receiver set on it; any other status raises before a byte of the body
// is passed on.
TEST_F(HTTPRequesterTest, HTTP200ReceiverPassesOnlyABodyOf200) {
  std::string body;
  StringReceiver bodyText(body);
  HTTP200ResponseReceiver only200;
  only200.SetBodyReceiver(bodyText);
  server_.Enqueue(FakeReply::Answer(200, "OK", "good"));
  server_.Enqueue(FakeReply::Answer(500, "Internal Server Error", "bad"));
  requester_.SendGetRequest(server_.URL("/x"), only200, HTTPHeaderMap(), nullptr, false,
                            HTTPRequestOptions());
  EXPECT_EQ(body, "good");
  body = "untouched";
  try {
    requester_.SendGetRequest(server_.URL("/x"), only200, HTTPHeaderMap(), nullptr, false,
                              HTTPRequestOptions());
    ADD_FAILURE() << "raised nothing";
  } catch (const UnexpectedHTTPResponse& failure) {
    EXPECT_EQ(failure.StatusCode(), 500);
  }
  EXPECT_EQ(body, "untouched");
}

}  // namespace
