/*
 * Checks the bodies exchanged for a download request: the request, a version line followed by one
 * target per line, and the reply, a version line followed by one status line per target. Bodies
 * are written into a string and read back from memory, with malformed lines, bounds and listener
 * failures tried on the way. The last tests tie both halves together by matching parsed reply
 * lines to the responses built from the targets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

// Digests of full length, 20 bytes for SHA-1 and 32 for SHA-256, written as hexadecimal digits.
const std::string kSHA1(40, 'a');
const std::string kSHA256(64, 'c');

// Answers the targets as text, so that one comparison covers their fields and a mismatch is
// readable. Failures of the reader pass through to the caller.
std::vector<std::string> ReadTargetTexts(const std::string& body) {
  ConstDataReader reader{UText<UTF8>(body)};
  std::vector<std::string> texts;
  for (const DownloadRequestTarget& target : ReadDownloadRequestTargets(reader)) {
    texts.push_back(FormatDownloadRequestTarget(target).Text().StdString());
  }
  return texts;
}

TEST(DownloadRequestProtocolTest, RequestBodyIsTheVersionLineThenOneTargetPerLine) {
  std::string body;
  StringReceiver receiver(body);
  WriteDownloadRequestTargets(
      {DownloadRequestTarget::URLRequest(17), DownloadRequestTarget::Indexed(17, 2, "http://h/f")},
      receiver);
  // The version written is 0 and each line ends in a single LF. In the URL, ":" and "/" are
  // escaped as %3a and %2f.
  EXPECT_EQ(body,
            "0\naid=17,index=null,sha1=null,size=null,url=null\n"
            "aid=17,index=2,sha1=null,size=null,url=http%3a%2f%2fh%2ff\n");
  EXPECT_EQ(
      ReadTargetTexts(body),
      (std::vector<std::string>{"aid=17,index=null,sha1=null,size=null,url=null",
                                "aid=17,index=2,sha1=null,size=null,url=http%3a%2f%2fh%2ff"}));
}

TEST(DownloadRequestProtocolTest, RequestBodiesReadWhateverTheLineBreaks) {
  const std::string a = "aid=1,index=null,sha1=null,size=null,url=null";
  const std::string b = "aid=2,index=null,sha1=null,size=null,url=null";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  };
  // A valid target on the first line is still taken as the version, so only `b` comes out of that
  // case. A version that is no number does not stop the targets after it from being read.
  const Case cases[] = {
      {"version only", "0\n", {}},
      {"empty body", "", {}},
      {"first line is always the version", a + "\n" + b + "\n", {b}},
      {"blank lines skipped", "0\n\n" + a + "\n\n\n" + b + "\n", {a, b}},
      {"CR LF breaks", "0\r\n" + a + "\r\n" + b + "\r\n", {a, b}},
      {"last line without a break", "0\n" + a + "\n" + b, {a, b}},
      {"version that is no number", "x\n" + a + "\n", {a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadTargetTexts(c.body), c.expected);
  }
}

TEST(DownloadRequestProtocolTest, RequestBodyWithALineThatIsNoTargetFailsWhole) {
  // The first target is valid, yet the call throws and no partial list is returned.
  EXPECT_THROW(ReadTargetTexts("0\naid=1,index=null,sha1=null,size=null,url=null\nnot a target\n"),
               NotADownloadRequestTarget);
}

// A body from outside is read up to its bound: each target is told as it comes, and the line that
// would pass the bound raises before it is parsed, blank lines not counting.
TEST(DownloadRequestProtocolTest, ABoundedRequestBodyTellsEachTargetAndRefusesOneTooMany) {
  const std::string a = "aid=1,index=null,sha1=null,size=null,url=null";
  const std::string b = "aid=2,index=null,sha1=null,size=null,url=null";
  struct Case {
    const char* name;
    std::string body;
    std::size_t most;
    bool refused;
    std::vector<std::string> told;
  };
  // With a bound of 2, a third target raises after the first two were told. In the third case the
  // bound is 1 and the surplus line is no target: the failure is still the one for too many
  // targets, which proves that counting comes before parsing.
  const Case cases[] = {
      {"at the bound", "0\n" + a + "\n\n" + b + "\n", 2, false, {a, b}},
      {"one past it", "0\n" + a + "\n" + b + "\n" + a + "\n", 2, true, {a, b}},
      {"past it with a line that is no target", "0\n" + a + "\nnot a target\n", 1, true, {a}},
      {"nothing allowed", "0\n" + a + "\n", 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConstDataReader reader{UText<UTF8>(c.body)};
    std::vector<std::string> told;
    const auto tell = [&told](const DownloadRequestTarget& target) {
      told.push_back(FormatDownloadRequestTarget(target).Text().StdString());
    };
    if (c.refused) {
      // Caught by hand because the message is checked too; a failure of another type leaves the
      // test body and fails the test.
      try {
        ReadDownloadRequestTargets(reader, c.most, tell);
        ADD_FAILURE() << "read past the bound";
      } catch (const TooManyDownloadRequestTargets& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "A download request holds at most " + std::to_string(c.most) + " targets");
      }
    } else {
      EXPECT_EQ(ReadDownloadRequestTargets(reader, c.most, tell).size(), c.told.size());
    }
    // Compared after a refusal as well: targets told before the bound was passed are not taken
    // back, so a listener must cope with a body that fails later.
    EXPECT_EQ(told, c.told);
  }
  // A refusal by the listener ends reading there.
  const std::string body = "0\n" + a + "\n" + b + "\n";
  // The bound of 5 is well above the two targets, so only the listener's own exception can stop
  // the reading. The counter staying at 1 shows that the second target was never told.
  ConstDataReader reader{UText<UTF8>(body)};
  std::size_t seen = 0;
  EXPECT_THROW(ReadDownloadRequestTargets(reader, 5,
                                          [&seen](const DownloadRequestTarget&) {
                                            if (++seen == 1) {
                                              throw std::runtime_error("full");
                                            }
                                          }),
               std::runtime_error);
  EXPECT_EQ(seen, 1u);
}

// Joins action ID, index, hash and status with "/", writing "-" for an absent part: action 17,
// index 2, no hash and status 1 give "17/2/-/1".
std::string Describe(const DownloadResponse& r) {
  std::string text = r.actionID ? std::to_string(*r.actionID) : "-";
  text += "/" + (r.index ? std::to_string(*r.index) : std::string("-"));
  text +=
      "/" + (r.hash ? std::string(r.hash->AlgorithmName().View()) + ":" + r.hash->ToHexStdString()
                    : std::string("-"));
  return text + "/" + std::to_string(r.status);
}

TEST(DownloadRequestProtocolTest, ReplyLinesParseOrAreRefusedByClass) {
  struct Case {
    const char* name;
    std::string line;
    std::string expected;  // Describe, or the failure's name
  };
  // An action ID alone is enough for a reply, but an index alone is not. "NotAvailable" reads as
  // 1, the same as "InProcess". Failures from the number, algorithm and digest parsers are
  // expected under their own names, not turned into NotADownloadResponse.
  const Case cases[] = {
      {"indexed in process", "aid=17,index=2,hash=null,status=InProcess", "17/2/-/1"},
      {"hash only", "aid=null,index=null,sha1=" + kSHA1 + ",status=Available",
       "-/-/sha1:" + kSHA1 + "/0"},
      {"key hash is sha1", "aid=null,index=null,hash=" + kSHA1 + ",status=NotAvailable",
       "-/-/sha1:" + kSHA1 + "/1"},
      {"sha256", "aid=3,index=null,sha256=" + kSHA256 + ",status=Available",
       "3/-/sha256:" + kSHA256 + "/0"},
      {"URL request reply", "aid=17,index=null,hash=null,status=Available", "17/-/-/0"},
      {"unknown status", "aid=17,index=2,hash=null,status=Done", "NotADownloadResponse"},
      {"status case matters", "aid=17,index=2,hash=null,status=available", "NotADownloadResponse"},
      {"no key at all", "aid=null,index=null,hash=null,status=Available", "NotADownloadResponse"},
      {"index without action", "aid=null,index=2,hash=null,status=Available",
       "NotADownloadResponse"},
      {"missing status", "aid=17,index=2,hash=null", "NotADownloadResponse"},
      {"not a number", "aid=x,index=2,hash=null,status=Available", "NotANumeral"},
      {"unknown algorithm", "aid=1,index=2,sha3=ab,status=Available",
       "OpenSSLBadHashValueAlgorithm"},
      {"bad hex", "aid=1,index=2,sha1=zz,status=Available", "InvalidHexDigit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = Describe(ParseDownloadResponse(UText<UTF8>(c.line)));
    } catch (const NotADownloadResponse& failure) {
      // The failure carries the refused line unchanged as its message.
      EXPECT_EQ(std::string(failure.what()), c.line);
      got = "NotADownloadResponse";
    } catch (const NotANumeral&) {
      got = "NotANumeral";
    } catch (const OpenSSLBadHashValueAlgorithm&) {
      got = "OpenSSLBadHashValueAlgorithm";
    } catch (const InvalidHexDigit&) {
      got = "InvalidHexDigit";
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(DownloadRequestProtocolTest, ReplyBodyRoundTripsAndMatchesItsTargets) {
  // This target has an action ID and a SHA-256 hash but no index; its size 5 and its URL do not
  // appear in the reply line.
  const DownloadRequestTarget dynamic =
      DownloadRequestTarget::Dynamic(9, HashValueFromHex(kSHA256, kSHA256NID), 5, "http://h/d");
  const std::vector<DownloadResponse> written = {
      DownloadResponse(DownloadRequestTarget::Indexed(17, 2, "http://h/f"), kDownloadInProcess),
      DownloadResponse(DownloadRequestTarget::URLRequest(17), kDownloadAvailable),
      DownloadResponse(dynamic, kDownloadAvailable)};
  std::string body;
  StringReceiver receiver(body);
  WriteDownloadResponses(written, receiver);
  EXPECT_EQ(body,
            "0\naid=17,index=2,hash=null,status=InProcess\n"
            "aid=17,index=null,hash=null,status=Available\n"
            "aid=9,index=null,sha256=" +
                kSHA256 + ",status=Available\n");
  ConstDataReader reader{UText<UTF8>(body)};
  const std::vector<DownloadResponse> read = ReadDownloadResponses(reader);
  // Must stop the test on a mismatch, because the loop below uses one position for both lists.
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    // Neither orders before the other: the key of a reply line finds its target's.
    EXPECT_FALSE(read[i] < written[i] || written[i] < read[i]) << i;
  }
  // Both have action ID 17 and no hash, so the index decides. By status the order would be
  // reversed, 1 against 0, which shows that the index is compared first.
  EXPECT_TRUE(written[0] < written[1]) << "a present index orders first";
}

TEST(DownloadRequestProtocolTest, ReplyBodyFailsWholeOnOneBadLine) {
  // The first line is valid and the second has an unknown status; the whole read throws instead of
  // answering the one good line.
  const std::string body =
      "0\naid=17,index=2,hash=null,status=Available\naid=17,index=2,hash=null,status=Done\n";
  ConstDataReader reader{UText<UTF8>(body)};
  EXPECT_THROW(ReadDownloadResponses(reader), NotADownloadResponse);
}

}  // namespace
