/*
 * Checks the HTTP/1.1 bytes an HTTPResponseWriter puts out and its two state flags. A response
 * goes through SetOutput, Status, optional headers, Body and End, in that order; a Content-Length
 * header leaves the body as it is, and without one the writer switches to chunked encoding. End
 * lets go of the output, so a writer is used again by calling SetOutput first, which also resets
 * the flags.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseWriter.h"

namespace {

// The bytes written, with "<" for the output's Begin and ">" for its End.
struct OutputLog : DataReceiver {
  void Begin() override { text += "<"; }
  void Write(const char* begin, const char* end) override { text.append(begin, end); }
  void End() override { text += ">"; }
  std::string text;
};

// Writes status 200 "OK", the given length header (none when null) and the body in blocks.
std::string WriteResponse(HTTPResponseWriter& writer, const char* lengthName, const char* length,
                          std::initializer_list<std::string> blocks) {
  // Can be local because writer.End() makes the writer forget it before this function returns.
  OutputLog output;
  writer.SetOutput(output);
  writer.Status(200, "OK");
  if (lengthName != nullptr) {
    WriteHeaderField(writer, lengthName, length);
  }
  DataReceiver& body = writer.Body();
  body.Begin();
  for (const std::string& block : blocks) {
    body.Write(block.data(), block.data() + block.size());
  }
  body.End();
  writer.End();
  return output.text;
}

TEST(HTTPResponseWriterTest, ContentLengthFramesTheBody) {
  HTTPResponseWriter writer;
  EXPECT_EQ(WriteResponse(writer, "Content-Length", "5", {"hel", "lo"}),
            "<HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello>");
  EXPECT_TRUE(writer.IsStarted());
  EXPECT_TRUE(writer.IsComplete());

  // Complete means at least the announced number of bytes: of 10, 9 are too few, while 10 and 11
  // pass. A length that is not a number still rules out chunking, but the response does not count
  // as complete.
  const struct {
    const char* name;
    const char* length;
    std::string body;
    bool complete;
  } cases[] = {
      {"content-LENGTH", "10", "123456789", false},
      {"Content-Length", "10", "1234567890", true},
      {"Content-Length", "10", "12345678901", true},
      {"Content-Length", "abc", "x", false},
      {"Content-Length", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.length);
    const std::string bytes = WriteResponse(writer, c.name, c.length, {c.body});
    EXPECT_EQ(bytes.find("chunked"), std::string::npos);
    EXPECT_EQ(writer.IsComplete(), c.complete);
  }
}

// A status without a reason (a parent's "HTTP/1.1 413" passed on) goes out with one.
TEST(HTTPResponseWriterTest, EveryStatusLineHasAReason) {
  const struct {
    std::int32_t code;
    const char* reason;
    std::string line;
  } cases[] = {
      {413, "", "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {299, "", "HTTP/1.1 299 Success\r\n"},
      {418, "", "HTTP/1.1 418 Client Error\r\n"},
      {503, "Busy", "HTTP/1.1 503 Busy\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    HTTPResponseWriter writer;
    OutputLog output;
    writer.SetOutput(output);
    writer.Status(c.code, c.reason);
    // Status alone opens the output and sends its line at once; no ">" follows because End is not
    // called.
    EXPECT_EQ(output.text, "<" + c.line);
  }
}

TEST(HTTPResponseWriterTest, WithoutALengthTheBodyIsChunked) {
  HTTPResponseWriter writer;
  EXPECT_EQ(WriteResponse(writer, "X", "y", {"abc"}),
            "<HTTP/1.1 200 OK\r\nX: y\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n>");
  EXPECT_TRUE(writer.IsComplete());
  // A body without blocks still gets the closing zero chunk, which tells the receiver that the
  // body is over.
  EXPECT_EQ(WriteResponse(writer, nullptr, nullptr, {}),
            "<HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n>");
}

// Small blocks are gathered; a block that does not fit in the room left leaves at once with them,
// never split across chunks.
TEST(HTTPResponseWriterTest, ChunksGatherSmallBlocksAndNeverSplitOne) {
  const std::string head = "<HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string a100(100, 'a');
  const std::string b1024(1024, 'b');
  HTTPResponseWriter writer;
  // Chunk sizes are hexadecimal: 200 gathered bytes are c8, 1024 are 400, and 100 + 1024 leaving
  // together are 464.
  EXPECT_EQ(WriteResponse(writer, nullptr, nullptr, {a100, a100}),
            head + "c8\r\n" + a100 + a100 + "\r\n0\r\n\r\n>");
  EXPECT_EQ(WriteResponse(writer, nullptr, nullptr, {b1024}),
            head + "400\r\n" + b1024 + "\r\n0\r\n\r\n>");
  EXPECT_EQ(WriteResponse(writer, nullptr, nullptr, {a100, b1024, "c"}),
            head + "464\r\n" + a100 + b1024 + "\r\n1\r\nc\r\n0\r\n\r\n>");
  const std::string a1013(1013, 'a');
  const std::string a10(10, 'a');
  // 1013 + 10 leaves one byte of room in 1024, which z takes, so the three go out as one full
  // chunk of size 400.
  EXPECT_EQ(WriteResponse(writer, nullptr, nullptr, {a1013, a10, "z"}),
            head + "400\r\n" + a1013 + a10 + "z\r\n0\r\n\r\n>");

  OutputLog output;  // a full block leaves before End
  writer.SetOutput(output);
  writer.Status(200, "OK");
  DataReceiver& body = writer.Body();
  body.Begin();
  body.Write(b1024.data(), b1024.data() + b1024.size());
  EXPECT_EQ(output.text, head + "400\r\n" + b1024 + "\r\n");
}

TEST(HTTPResponseWriterTest, NeedsAnOutput) {
  HTTPResponseWriter writer;
  EXPECT_THROW(writer.Status(200, "OK"), HTTPWriterOutputCannotBeNull);
  EXPECT_THROW(writer.Header("a"), HTTPWriterOutputCannotBeNull);
  EXPECT_THROW(writer.Body(), HTTPWriterOutputCannotBeNull);
  // End without an output is ignored, unlike the calls before it, and those failed calls have not
  // marked the writer as started.
  EXPECT_NO_THROW(writer.End());
  EXPECT_FALSE(writer.IsStarted());

  WriteResponse(writer, nullptr, nullptr, {});
  EXPECT_THROW(writer.Status(200, "OK"), HTTPWriterOutputCannotBeNull);  // End forgot the output
  OutputLog next;
  writer.SetOutput(next);
  EXPECT_FALSE(writer.IsStarted());
  EXPECT_FALSE(writer.IsComplete());
}

}  // namespace
