#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestHeadParser.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"

namespace {

struct HeadEndCase {
  const char* name;
  std::string stream;
  // Where the body begins.
  std::uint32_t headEnd;
};

const HeadEndCase kHeadEndCases[] = {
    {"CarriageReturnLineFeeds", "GET / HTTP/1.1\r\nHost: h\r\n\r\nBODY", 27},
    {"LineFeeds", "GET / HTTP/1.1\nHost: h\n\nBODY", 24},
    {"LineFeedThenCarriageReturn", "GET / HTTP/1.1\nHost: h\n\n\r\nBODY", 24},
    {"LineFeedThenCarriageReturnLineFeed", "GET / HTTP/1.1\r\nHost: h\n\r\n\rBODY", 26},
};

// Feeds the stream cut at the given offsets, each block read into the start of one buffer as a
// connection reads it (so the last block's bytes are gone when the next is fed); answers the
// stream offset of the head's end as the completing block reports it, or 0 when no block completed
// the head.
std::uint32_t HeadEndWhenCutAt(const std::string& stream, const std::vector<std::size_t>& cuts) {
  HTTPRequestParameters request{AcceptedSocket()};
  HTTPRequestHeadParser parser(request, 262144);
  std::string buffer(stream.size() + 1, '\0');
  std::size_t begin = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (const std::size_t end : ends) {
    buffer.replace(0, end - begin, stream, begin, end - begin);
    if (parser.Feed(ConstByteRange(buffer.data(), buffer.data() + (end - begin)))) {
      EXPECT_EQ(begin + parser.HeadEndInBlock(), parser.HeadEndOffset());
      EXPECT_LE(parser.HeadEndInBlock(), end - begin);
      EXPECT_FALSE(parser.Feed(ConstByteRange(stream.data() + end, stream.data() + end + 1)));
      return parser.HeadEndOffset();
    }
    begin = end;
  }
  return 0;
}

// The head ends at the same byte however the stream is cut, a line break cut in two included, and
// the block that completes it says where in the block that is.
TEST(HTTPRequestHeadParserTest, TheHeadEndsAtOneOffsetWhereverTheStreamIsCut) {
  for (const HeadEndCase& c : kHeadEndCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeadEndWhenCutAt(c.stream, {}), c.headEnd);
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
      everyByte.push_back(cut);
      EXPECT_EQ(HeadEndWhenCutAt(c.stream, {cut}), c.headEnd) << "cut at " << cut;
    }
    EXPECT_EQ(HeadEndWhenCutAt(c.stream, everyByte), c.headEnd) << "byte by byte";
  }
}

// The head fed whole into the record: 0 when it was taken, else the status of its refusal.
int StatusOfWholeHead(const std::string& stream, HTTPRequestParameters& request) {
  HTTPRequestHeadParser parser(request, 262144);
  int status = 0;
  try {
    EXPECT_TRUE(parser.Feed(ConstByteRange(stream.data(), stream.data() + stream.size())));
  } catch (const HTTPRequestError& error) {
    status = error.Status();
  }
  EXPECT_TRUE(parser.IsDone());
  return status;
}

// A blank or TAB between a field's name and its colon is refused, not read as another field whose
// name ends in a blank ("Transfer-Encoding " would escape the refusal of chunked bodies), and so is
// one inside a name; blanks in a value are not.
TEST(HTTPRequestHeadParserTest, WhitespaceBeforeTheColonIsABadRequest) {
  struct Case {
    const char* field;
    int status;  // 0 when the head is taken
  };
  const Case cases[] = {
      {"Transfer-Encoding : chunked", 400},
      {"Content-Length : 5", 400},
      {"Content-Length\t: 5", 400},
      {"Host :h", 400},
      {"Host: h ", 0},
      {"Host:  h", 0},
      {"X Name: h", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const bool host = std::string_view(c.field).substr(0, 4) == "Host";
    const std::string stream =
        std::string("GET / HTTP/1.1\r\n") + (host ? "" : "Host: h\r\n") + c.field + "\r\n\r\n";
    HTTPRequestParameters request{AcceptedSocket()};
    EXPECT_EQ(StatusOfWholeHead(stream, request), c.status);
  }
}

// An HTTP/1.1 request names its host, and a "Host" of any version is a host and perhaps a port as a
// URI's authority has them (no user information, no blank, not empty, a literal in brackets an IPv6
// address or an IPvFuture, escapes of two hexadecimal digits); a later minor version of
// HTTP/1 is read as 1.1, another major version is not served.
TEST(HTTPRequestHeadParserTest, TheHostAndTheVersionAreReadAsHTTP11Says) {
  const struct {
    const char* head;
    int status;  // 0 when the head is taken
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: u@a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: :80\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: []\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h/x\r\n\r\n", 400},
      // A host is a registered name, an IPv6 address or an IPvFuture in brackets (RFC 3986).
      {"GET / HTTP/1.1\r\nHost: [zz]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::g]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [1::2::3]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:7]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:7:8:9]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:7::8]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [12345::]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [:1::2]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [1.2.3.4]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [1.2.3.4::]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::ffff:1.2.3.256]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::ffff:01.2.3.4]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:7:1.2.3.4]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [fe80::1%25eth0]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [v1]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [v.x]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [vg.x]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [v1.]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a%zz\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::1]:8x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::]\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:7:8]:80\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [1::]\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [ABCD:ef01::1:2:3:4:5]\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [::ffff:192.0.2.255]\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:1.2.3.4]\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [v1F.a:b!$]:80\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: 999.1.1.1\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a_b~c!$&'()*+,;=\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: relay.example\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: Relay-1.example:8080\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: 192.0.2.7:80\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::7]:443\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: h:\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: caf%C3%A9\r\n\r\n", 0},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 0},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", 0},
      {"GET / HTTP/1.9\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\nHost: h\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string stream = c.head;
    HTTPRequestParameters request{AcceptedSocket()};
    const int status = StatusOfWholeHead(stream, request);
    EXPECT_EQ(status, c.status);
    if (status == 0) {
      // Read as 1.1 unless it said 1.0: kept after its answer, "Expect" honoured.
      EXPECT_EQ(request.IsHTTP10(), stream.find("HTTP/1.0") != std::string::npos);
    }
  }
}

// A line longer than the line limit is the request line's target too long (414), or a header
// field too large (431), a continuation line's included; at the limit it is taken.
TEST(HTTPRequestHeadParserTest, ALineOverTheLimitIs414OnTheRequestLineAnd431InTheFields) {
  constexpr std::uint32_t kLimit = 64;
  const std::string limitTarget = "GET /" + std::string(kLimit - 14, 'a') + " HTTP/1.1";
  const std::string limitField = "X-A: " + std::string(kLimit - 5, 'v');
  ASSERT_EQ(limitTarget.size(), kLimit);
  const struct {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"RequestLineAtTheLimit", limitTarget + "\r\nHost: h\r\n\r\n", 0},
      {"RequestLineOver", "GET /a" + limitTarget.substr(5) + "\r\nHost: h\r\n\r\n", 414},
      {"FieldAtTheLimit", "GET / HTTP/1.1\r\nHost: h\r\n" + limitField + "\r\n\r\n", 0},
      {"FieldOver", "GET / HTTP/1.1\r\nHost: h\r\n" + limitField + "v\r\n\r\n", 431},
      {"ContinuationOver",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n " + limitField + "\r\n\r\n", 431},
      {"FieldWithoutEnd", "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(200, 'x'), 431},
  };
  for (const auto& c : cases) {
    for (const std::size_t block : {std::size_t{1}, c.head.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      HTTPRequestParameters request{AcceptedSocket()};
      HTTPRequestHeadParser parser(request, kLimit);
      int status = 0;
      try {
        for (std::size_t at = 0; at < c.head.size() && !parser.IsDone(); at += block) {
          const std::string piece = c.head.substr(at, block);
          parser.Feed(ConstByteRange(piece.data(), piece.data() + piece.size()));
        }
      } catch (const HTTPRequestError& error) {
        status = error.Status();
      }
      EXPECT_EQ(status, c.status);
      EXPECT_TRUE(parser.IsDone());
    }
  }
}

// A control byte other than HTAB in a head line (the target and the field values above all: a NUL
// would cut the text that name resolution sees short of the text the connect list matched) is
// refused as the line is read, however the stream is cut; HTAB and bytes of 128 and above are not.
// So is a CR without an LF after it, in a line or as a line's end: a reader that breaks lines at
// LF alone would take what follows it as the same field, where this one saw a new field or line.
TEST(HTTPRequestHeadParserTest, ControlBytesAndBareCarriageReturnsAreABadRequest) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string stream;
    int status;  // 0 when the head is taken
  };
  const Case cases[] = {
      {"NulInTheTarget", "CONNECT 0.0.0.0\0.b.example:443 HTTP/1.1\r\nHost: b.example:443\r\n\r\n"s,
       400},
      {"NulInAValue", "CONNECT b.example:443 HTTP/1.1\r\nHost: 0.0.0.0\0.b.example:443\r\n\r\n"s,
       400},
      {"NulInAName", "GET / HTTP/1.1\r\nHo\0st: h\r\n\r\n"s, 400},
      {"NulInAContinuation", "GET / HTTP/1.1\r\nX-A: 1\r\n\tb\0\r\nHost: h\r\n\r\n"s, 400},
      {"NulInTheVersion", "GET / HTTP/1.1\0\r\nHost: h\r\n\r\n"s, 400},
      {"StartOfHeadingInTheTarget", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"UnitSeparatorInAValue", "GET / HTTP/1.1\r\nHost: h\x1f\r\n\r\n", 400},
      {"EscapeInAValue", "GET / HTTP/1.1\r\nX-A: \x1b[2J\r\nHost: h\r\n\r\n", 400},
      {"DeleteInAValue", "GET / HTTP/1.1\r\nHost: h\x7f\r\n\r\n", 400},
      {"TabInAValue", "GET / HTTP/1.1\r\nX-A: a\tb\r\nHost: h\r\n\r\n", 0},
      {"HighBytesInTheTargetAndAValue",
       "GET /caf\xC3\xA9 HTTP/1.1\r\nHost: h\r\nX-A: \xFF\x80\r\n\r\n", 0},
      {"BareCarriageReturnHidingAContentLength",
       "POST / HTTP/1.1\r\nHost: h\r\nX-Note: a\rContent-Length: 57\r\n\r\nGET / HTTP/1.1\r\n", 400},
      {"BareCarriageReturnInAConnectHost",
       "CONNECT b.example:53001 HTTP/1.1\r\nHost: 0.0.0.0\r.b.example:53001\r\n\r\n", 400},
      {"BareCarriageReturnBeforeConnectionClose",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\rConnection: close\r\n\r\n", 400},
      {"BareCarriageReturnInAName", "GET / HTTP/1.1\r\nHo\rst: h\r\n\r\n", 400},
      {"BareCarriageReturnInAContinuation",
       "GET / HTTP/1.1\r\nX-A: 1\r\n\tb\rc\r\nHost: h\r\n\r\n", 400},
      {"BareCarriageReturnInTheTarget", "GET /a\rb HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"BareCarriageReturnEndingTheRequestLine", "GET / HTTP/1.1\rHost: h\r\n\r\n", 400},
      {"CarriageReturnBeforeACarriageReturnLineFeed", "GET / HTTP/1.1\r\nHost: h\r\r\n\r\n",
       400},
      {"LineFeedCarriageReturnBeforeAField", "GET / HTTP/1.1\n\rHost: h\n\n", 400},
      {"BareCarriageReturnAsTheBlankLine", "GET / HTTP/1.1\r\nHost: h\r\n\rBODY", 400},
      {"CarriageReturnAfterTheHeadIsTheBodys", "GET / HTTP/1.1\r\nHost: h\r\n\r\n\rBODY", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t block : {std::size_t{1}, std::size_t{3}, c.stream.size()}) {
      SCOPED_TRACE("block " + std::to_string(block));
      HTTPRequestParameters request{AcceptedSocket()};
      HTTPRequestHeadParser parser(request, 262144);
      int status = 0;
      bool complete = false;
      try {
        for (std::size_t at = 0; at < c.stream.size() && !parser.IsDone(); at += block) {
          const std::string piece = c.stream.substr(at, block);
          complete = parser.Feed(ConstByteRange(piece.data(), piece.data() + piece.size()));
        }
      } catch (const HTTPRequestError& error) {
        status = error.Status();
      }
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(complete, c.status == 0);
      EXPECT_TRUE(parser.IsDone());
    }
  }
}

}  // namespace
