#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"
#include "Shared/Portable/Vantreel/HTTP/HttpHandlerResponseReceiver.h"

namespace {

// Records every call of the handler in order.
class RecordingHandler : public HttpHandlerBase {
 public:
  UText<UTF8> RequestURL() override { return "/"; }
  void Head(UText<UTF8> head) override { log += "Head(" + head.StdString() + ") "; }
  void Status(std::int32_t code) override { log += "Status(" + std::to_string(code) + ") "; }
  void ContentLength(std::uint64_t length) override {
    log += "ContentLength(" + std::to_string(length) + ") ";
  }
  void HeadEnd() override { log += "HeadEnd "; }
  void BodyBegin() override { log += "BodyBegin "; }
  void BodyData(const char* begin, const char* end) override {
    log += "BodyData(" + std::string(begin, end) + ") ";
  }
  void BodyEnd() override { log += "BodyEnd"; }
  void CheckForStop() override {}

  std::string log;
};

std::string Deliver(std::initializer_list<std::pair<const char*, const char*>> headers) {
  RecordingHandler handler;
  HttpHandlerResponseReceiver receiver(handler);
  receiver.Status(206, "Partial Content");
  for (const auto& [name, value] : headers) {
    WriteHeaderField(receiver, name, value);
  }
  DataReceiver& body = receiver.Body();
  body.Begin();
  body.Write("ab", "ab" + 2);
  body.End();
  receiver.End();
  return handler.log;
}

TEST(HttpHandlerResponseReceiverTest, HandlerGetsStatusLengthHeadThenBody) {
  EXPECT_EQ(Deliver({{"content-range", "bytes 0-1/2"}, {"content-length", "2"}}),
            "Status(206) ContentLength(2) Head(http/1.0 206 Partial Content\r\n"
            "content-range: bytes 0-1/2\r\ncontent-length: 2\r\n\r\n) HeadEnd BodyBegin "
            "BodyData(ab) BodyEnd");
}

// The length goes to the handler once, at the end of its own header, and only when it is a number.
TEST(HttpHandlerResponseReceiverTest, OnlyANumericContentLengthIsTold) {
  const std::string head = "Head(http/1.0 206 Partial Content\r\n";
  EXPECT_EQ(Deliver({{"Content-Length", " 12 "}, {"x-a", "1"}}),
            "Status(206) ContentLength(12) " + head +
                "Content-Length:  12 \r\nx-a: 1\r\n\r\n) HeadEnd BodyBegin BodyData(ab) BodyEnd");
  EXPECT_EQ(Deliver({{"content-length", "2x"}}),
            "Status(206) " + head +
                "content-length: 2x\r\n\r\n) HeadEnd BodyBegin BodyData(ab) BodyEnd");
}

}  // namespace
