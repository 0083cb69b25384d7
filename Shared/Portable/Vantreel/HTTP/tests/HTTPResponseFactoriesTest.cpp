/*
 * Pins down the exact bytes and fields of the canned responses: HTML error pages, plain text and
 * bare status records. The factories build the records, which are either inspected directly or
 * sent through SendHTTPResponse into a recording output, so that header order and the computed
 * Content-Length are checked as they go on the wire. The last test goes the other way and reads
 * header text into a record through a maker.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseWriter.h"
#include "Shared/Portable/Vantreel/HTTP/HeadersToResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "tests/fakes/RecordingReceiver.h"

namespace {

// The bytes SendHTTPResponse writes through the HTTP/1.1 writer.
std::string Sent(const HTTPResponse& response) {
  RecordingReceiver output;
  HTTPResponseWriter writer;
  writer.SetOutput(output);
  SendHTTPResponse(writer, response);
  // A response the writer considers unfinished fails here, apart from the caller's comparison of
  // the bytes.
  EXPECT_TRUE(writer.IsComplete());
  return output.bytes;
}

std::string Header(const HTTPResponse& response, const char* name) {
  return response.Headers().FindFirst(name).StdString();
}

TEST(HTTPResponseFactoriesTest, ErrorPagesAreOneLineDocumentsWithoutAgentStatus) {
  const HTTPResponse page = MakeErrorPageResponse(404);
  EXPECT_EQ(page.StatusCode(), 404);
  EXPECT_EQ(page.Body().StdString(),
            "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>404 -- Not Found</h1>"
            "</body></html>");
  EXPECT_EQ(Header(page, "Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(page.Headers().Find(kAgentStatusHeader), page.Headers().end());

  const struct {
    std::int32_t status;
    std::size_t length;
  } lengths[] = {{404, 99}, {400, 101}, {503, 109}};
  // The markup and the "NNN -- " prefix take 90 bytes, so the length is 90 plus the reason: 9 for
  // "Not Found" gives 99, 19 for "Service Unavailable" gives 109.
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(MakeErrorPageResponse(c.status).Body().Length(), c.length);
  }
  // A status without a known reason still gets a page, with nothing after the dashes.
  const std::string teapot = MakeErrorPageResponse(418).Body().StdString();
  EXPECT_NE(teapot.find("<h1>418 -- </h1></body></html>"), std::string::npos) << teapot;
  EXPECT_EQ(MakeTextResponse(503, "Server too busy").Body().Length(), 15u);
}

TEST(HTTPResponseFactoriesTest, SentRecordsCountTheirBody) {
  EXPECT_EQ(Sent(MakeTextResponse("hi")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 2\r\n"
            "\r\nhi");
  // The status header is 1 for 200 and 0 for 503 and 403; an empty body is still counted, as
  // length 0.
  EXPECT_EQ(Sent(MakeTextStatusResponse(200, "")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "x-tarvok-itclient-status: 1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Sent(MakeTextStatusResponse(503, "busy")),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "x-tarvok-itclient-status: 0\r\nContent-Length: 4\r\n\r\nbusy");
  EXPECT_EQ(Sent(MakeStatusResponse(403)),
            "HTTP/1.1 403 Forbidden\r\nx-tarvok-itclient-status: 0\r\nContent-Length: 0\r\n\r\n");

  // A record that carries its own length (in any letter case) is sent with that one only.
  HTTPResponse counted(200, "1234567");
  counted.AddHeader("content-LENGTH", "7");
  EXPECT_EQ(Sent(counted), "HTTP/1.1 200 OK\r\ncontent-LENGTH: 7\r\n\r\n1234567");
}

TEST(HTTPResponseFactoriesTest, HeaderTextIsReadIntoARecordByLowerCaseNames) {
  HTTPResponse record;
  HTTPResponseMaker maker(record);
  ReadHeaderTextIntoResponse(maker, "A: 1\r\nB: 2\r\n");
  EXPECT_EQ(Header(record, "a"), "1");
  EXPECT_EQ(Header(record, "b"), "2");
}

}  // namespace
