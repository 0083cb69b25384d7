/*
 * Drives response receivers with a scripted reader and logs the calls that come out.
 * ReadHTTPResponse pulls a response from a FakeResponseReader and pushes it as Status, Header,
 * Body and End calls into a ResponseLog, or into an HTTPResponseMaker that fills a record and
 * passes the calls on. One log string can serve two recorders, which makes the order between the
 * tee's receivers visible. The remaining tests check the record's header and body handling, the
 * reason phrases and the unexpected-response error.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReader.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseTee2.h"
#include "Shared/Portable/Vantreel/HTTP/ReadHTTPResponse.h"

namespace {

// Writes every call into a shared log, each prefixed with the recorder's tag.
class ResponseLog : public HTTPResponseReceiver {
 public:
  ResponseLog(std::string& log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  void Status(std::int32_t code, UText<UTF8> reason) override {
    log_ += tag_ + "Status(" + std::to_string(code) + " " + reason.StdString() + ") ";
  }
  DataReceiver& Header(UText<UTF8> name) override {
    log_ += tag_ + "Header(" + name.StdString() + ") ";
    return bytes_;
  }
  void EndHeader() override { log_ += tag_ + "EndHeader "; }
  DataReceiver& Body() override {
    log_ += tag_ + "Body ";
    return bytes_;
  }
  void End() override { log_ += tag_ + "End"; }

 private:
  // Header values and bodies go through this one sink, so they look alike in the log, and the call
  // logged before them tells which it is. Begin and End leave no trace.
  struct Bytes : DataReceiver {
    explicit Bytes(ResponseLog& owner) : owner_(owner) {}
    void Begin() override {}
    void Write(const char* begin, const char* end) override {
      owner_.log_ += owner_.tag_ + "[" + std::string(begin, end) + "] ";
    }
    void End() override {}
    ResponseLog& owner_;
  };
  std::string& log_;
  std::string tag_;
  // Refers back to its owner, so a copied ResponseLog would still log through the original; pass
  // it by reference.
  Bytes bytes_{*this};
};

// A received response handed over by parts, recording the order in which it was asked.
class FakeResponseReader : public HTTPResponseReader {
 public:
  std::int32_t StatusCode() override {
    asked += "code ";
    return 200;
  }
  UText<UTF8> StatusReason() override {
    asked += "reason ";
    return "OK";
  }
  UText<UTF8> HeaderText() override {
    asked += "headers ";
    return "Content-Type: text/plain\r\nX-Two: a\r\n  b\r\n";
  }
  DataReader& BodyReader() override {
    asked += "body ";
    return body_;
  }
  std::string asked;

 private:
  ConstDataReader body_{UText<UTF8>("body bytes")};
};

// The value of X-Two is folded over two lines in the reader's text: the line break and the
// two-space indent arrive as the single space between a and b, in three writes.
const char kDelivered[] =
    "Status(200 OK) Header(content-type) [text/plain] EndHeader Header(x-two) [a] [ ] [b] "
    "EndHeader Body [body bytes] End";

TEST(HTTPResponseReceiversTest, ReadHTTPResponseDeliversLowerCasedNames) {
  FakeResponseReader reader;
  std::string log;
  ResponseLog receiver(log, "");
  ReadHTTPResponse(reader, receiver);
  EXPECT_EQ(log, kDelivered);
  EXPECT_EQ(reader.asked, "reason code headers body ");
}

TEST(HTTPResponseReceiversTest, MakerRecordsTheResponseAndForwardsEveryCall) {
  // Starts with old content to show what the maker replaces: the code and body are overwritten,
  // while a header already in the record stays.
  HTTPResponse record(1, "old");
  record.AddHeader("Kept", "1");
  std::string log;
  ResponseLog inner(log, "");
  HTTPResponseMaker maker;
  maker.SetTarget(inner, record);

  maker.Status(200, "OK");
  EXPECT_EQ(record.StatusCode(), 200);
  EXPECT_EQ(record.Body(), UText<UTF8>("OK"));  // the reason until the body arrives
  FakeResponseReader reader;
  // Drops the Status already forwarded by the direct call, so that the log holds just the second
  // delivery.
  log.clear();
  ReadHTTPResponse(reader, maker);
  EXPECT_EQ(log, kDelivered);
  EXPECT_EQ(record.Body(), UText<UTF8>("body bytes"));
  EXPECT_EQ(record.Headers().FindFirst("Content-Type"), UText<UTF8>("text/plain"));
  EXPECT_EQ(record.Headers().FindFirst("x-two"), UText<UTF8>("a b"));
  EXPECT_EQ(record.Headers().FindFirst("kept"), UText<UTF8>("1"));

  HTTPResponse alone;  // the default inner receiver ignores everything
  HTTPResponseMaker plain(alone);
  FakeResponseReader again;
  ReadHTTPResponse(again, plain);
  EXPECT_EQ(alone.Body(), UText<UTF8>("body bytes"));
}

// The body is kept in pieces while it arrives and made one text at End: blocks that straddle the
// pieces, fill one exactly or span several come out whole and in order, and a second response on
// the same maker starts from nothing.
TEST(HTTPResponseReceiversTest, MakerCollectsABodyOfManyPiecesWhole) {
  std::string expected;
  for (std::size_t i = 0; expected.size() < 200'000; ++i) {
    expected += std::to_string(i) + ",";
  }
  const std::size_t piece = 64 * 1024;
  // End offsets, not lengths: with a piece of 65536 bytes the blocks are 1, 65534, 1 and 65541
  // bytes long, then the rest. The third fills the first piece exactly and the fourth runs past
  // the end of the second.
  const std::size_t splits[] = {1, piece - 1, piece, 2 * piece + 5, expected.size()};
  HTTPResponse record;
  HTTPResponseMaker maker(record);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    maker.Status(200, "OK");
    DataReceiver& body = maker.Body();
    body.Begin();
    std::size_t from = 0;
    for (const std::size_t to : splits) {
      body.Write(expected.data() + from, expected.data() + to);
      from = to;
    }
    body.End();
    maker.End();
    EXPECT_EQ(record.Body().StdString(), expected);
  }
}

TEST(HTTPResponseReceiversTest, TeeAsksTheSecondReceiverFirstForHeaderAndBody) {
  std::string log;
  ResponseLog first(log, "1");
  ResponseLog second(log, "2");
  HTTPResponseTee2 tee(first, second);
  tee.Status(200, "OK");
  DataReceiver& value = tee.Header("h");
  value.Begin();
  value.WriteBytes("v");
  value.End();
  tee.EndHeader();
  tee.Body().WriteBytes("b");
  tee.End();
  // The first receiver goes first for the status, the bytes and the ends, but the second is asked
  // first for its header and body receivers.
  EXPECT_EQ(log,
            "1Status(200 OK) 2Status(200 OK) 2Header(h) 1Header(h) 1[v] 2[v] 1EndHeader "
            "2EndHeader 2Body 1Body 1[b] 2[b] 1End2End");
}

TEST(HTTPResponseReceiversTest, RecordAddsHeadersValueByValue) {
  HTTPHeaderMap more;
  more.Add("a", "1");
  more.Add("A", "2");
  HTTPResponse response(404, "missing");
  response.AddHeader("a", "0");
  response.AddHeaders(more);
  response.SetBody("gone");
  std::string values;
  for (const auto& [name, value] : response.Headers()) {
    values += name.StdString() + "=" + value.StdString() + ";";
  }
  // Names differing only in letter case are one header: the values follow in the order added,
  // under the spelling seen first.
  EXPECT_EQ(values, "a=0;a=1;a=2;");
  EXPECT_EQ(response.Body(), UText<UTF8>("gone"));
  EXPECT_EQ(HTTPResponse().StatusCode(), 0);
}

TEST(HTTPResponseReceiversTest, ReasonPhrasesAndUnexpectedStatus) {
  EXPECT_EQ(HTTPReasonPhrase(302), UText<UTF8>("Object Moved"));
  EXPECT_EQ(HTTPReasonPhrase(414), UText<UTF8>("Request-URI Too Long"));
  // HTTPReasonPhrase gives an empty text for a code it does not know, whereas HTTPStatusLineReason
  // falls back to the class of the code, and to "Unknown Status" outside the classes, as for 99
  // and 1000.
  EXPECT_EQ(HTTPReasonPhrase(418), UText<UTF8>(""));
  EXPECT_EQ(HTTPStatusLineReason(413), UText<UTF8>("Request Entity Too Large"));
  EXPECT_EQ(HTTPStatusLineReason(199), UText<UTF8>("Informational"));
  EXPECT_EQ(HTTPStatusLineReason(599), UText<UTF8>("Server Error"));
  EXPECT_EQ(HTTPStatusLineReason(99), UText<UTF8>("Unknown Status"));
  EXPECT_EQ(HTTPStatusLineReason(1000), UText<UTF8>("Unknown Status"));
  const UnexpectedHTTPResponse unexpected(404, "Not Found");
  EXPECT_EQ(unexpected.Message(), UText<UTF8>("Unexpected HTTP response: 404 Not Found"));
  EXPECT_EQ(unexpected.StatusCode(), 404);
  EXPECT_EQ(unexpected.Reason(), UText<UTF8>("Not Found"));
}

}  // namespace
