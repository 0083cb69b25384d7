#include "Relay/Mailbox/MailboxPlugIn.h"
#include "Relay/Notification/JSONBodyBudget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/Interfaces/FakeRelayComponents.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/Relay/MailboxTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string RequestJSON(const std::vector<std::uint64_t>& computerIDs, std::uint32_t version = 1) {
  std::string json = "{\"version\":" + std::to_string(version) +
                     ",\"actionSiteEpoch\":null,\"mailboxVersions\":[";
  for (std::size_t i = 0; i < computerIDs.size(); ++i) {
    json += (i == 0 ? "" : ",") + std::string("{\"computerID\":") +
            std::to_string(computerIDs[i]) + ",\"version\":\"1\"}";
  }
  return json + "]}";
}

std::string Deflated(const std::string& text) {
  return FilterBuffer(text.data(), text.data() + text.size());
}

// The head and the body of a whole answer read to the connection's end, its chunked body joined.
struct WholeAnswer {
  std::string head;
  std::string body;
};
WholeAnswer SplitAnswer(const std::string& bytes) {
  WholeAnswer answer;
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    return answer;
  }
  answer.head = bytes.substr(0, headEnd + 2);
  std::size_t at = headEnd + 4;
  if (answer.head.find("Transfer-Encoding: chunked\r\n") == std::string::npos) {
    answer.body = bytes.substr(at);
    return answer;
  }
  for (;;) {
    const std::size_t lineEnd = bytes.find("\r\n", at);
    const std::size_t size = std::stoul(bytes.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) {
      return answer;
    }
    answer.body += bytes.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
}

std::vector<std::uint64_t> AnsweredIn(const std::string& body) {
  ConstDataReader reader(body.data(), body.data() + body.size());
  std::vector<std::uint64_t> ids;
  for (const MailboxRecord& mailbox : MailboxResponse::Read(reader).mailboxes) {
    ids.push_back(mailbox.computerID);
  }
  return ids;
}

// Requests to "mailbox-request" run through the plug-in on the test's thread, over a relay whose
// registration list holds the child relays 7 and 8, computer 70 below 7 and 80 below 8, each
// mailbox at version 1,2.
struct MailboxPlugInTest : ::testing::Test, LoopbackRequestFixture, MailboxStateFixture {
  MailboxPlugInTest() {
    MailboxResponse response(kMailboxEpoch);
    for (const std::uint64_t id : {7, 8, 70, 80}) {
      response.mailboxes.push_back(MailboxOf(id, {1, 2}));
    }
    database.CommitMailboxes(response);
    Make();
    registrations.Put(7, "127.0.0.2");
    registrations.Put(8, "127.0.0.3");
    registrations.PutBelow(70, 7, "10.0.7.1");
    registrations.PutBelow(80, 8, "10.0.8.1");
    certificates.certificateComputerID = [this](AcceptedSocket&) { return certified; };
    plugIn = std::make_unique<MailboxPlugIn>(*state, bodies, certificates);
  }

  std::optional<std::uint64_t> certified;
  // The computer that a verified client certificate names: `certified`.
  FakeRelayComponents certificates;
  JSONBodyBudget bodies{JSONBodyBudget::kRelayCapacityBytes, 0};
  std::unique_ptr<MailboxPlugIn> plugIn;

  ClientAnswer Send(const std::string& method, const std::string& body,
                    const std::string& headers = "", const char* from = "127.0.0.1",
                    bool verified = false) {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client,
        method + " /mailbox-request HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
        from);
    if (verified) {
      request->Connection().SetClientCertificateState(AcceptedSocket::kCertificateVerified);
    }
    plugIn->RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }
  // A POST that asks the server to close after the answer, read whole.
  WholeAnswer Post(const std::string& body, const std::string& headers = "",
                   const char* from = "127.0.0.1", bool verified = false) {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client,
        "POST /mailbox-request HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n"
        "Content-Length: " +
            std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body,
        from);
    if (verified) {
      request->Connection().SetClientCertificateState(AcceptedSocket::kCertificateVerified);
    }
    plugIn->RunRequest(request, stopped, configuration);
    return SplitAnswer(client.ReadToEnd());
  }
};

TEST_F(MailboxPlugInTest, AValidRequestGetsTheBinaryResponseOfTheState) {
  for (const char* encoding : {"", "deflate", "DEFLATE"}) {
    SCOPED_TRACE(encoding);
    const std::string json = RequestJSON({70, 80});
    const WholeAnswer answer =
        *encoding == '\0'
            ? Post(json)
            : Post(Deflated(json), std::string("Content-Encoding: ") + encoding + "\r\n");
    EXPECT_THAT(answer.head, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer.head, testing::HasSubstr("\r\nContent-Type: application/octet-stream\r\n"));
    EXPECT_EQ(answer.head.find("x-tarvok-itclient-status"), std::string::npos);
    EXPECT_EQ(answer.head.find("Content-Length"), std::string::npos);
    std::string expected;
    StringReceiver output(expected);
    MailboxRequest request;
    request.mailboxVersions = {{70, {1}}, {80, {1}}};
    MailboxResponse::Write(output, state->ProcessRequest(request));
    EXPECT_EQ(answer.body, expected);
    EXPECT_THAT(AnsweredIn(answer.body), ElementsAre(70, 80));
  }
}

// A body that is no mailbox request is the child's bad input: 400, not the relay's own failure.
TEST_F(MailboxPlugInTest, BadRequestsGetEmptyErrorAnswers) {
  LogRecorder log{kCriticalChannel};
  std::string hugeNumbers = "[1e999999";
  while (hugeNumbers.size() < 4096) {
    hugeNumbers += ",1e999999";
  }
  hugeNumbers += "]";
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string headers;
    int status;
  };
  const std::string deflate = "Content-Encoding: deflate\r\n";
  const Case cases[] = {
      {"Get", "GET", "", "", 405},
      {"EmptyBody", "POST", "", "", 400},
      {"NotJSON", "POST", "{", "", 400},
      {"BrokenDeflate", "POST", Deflated(RequestJSON({70})).substr(0, 6), deflate, 400},
      {"Version2", "POST", RequestJSON({70}, 2), "", 400},
      {"MissingMember", "POST", "{\"version\":1}", "", 400},
      {"DeflatedLongString", "POST", Deflated("\"" + std::string(900'000, 'a') + "\""), deflate,
       400},
      {"InfiniteNumbers", "POST", hugeNumbers, "", 400},
      {"NumberTooLong", "POST", "{\"version\":" + std::string(200, '1') + "}", "", 400},
      {"NegativeComputer", "POST",
       "{\"version\":1,\"actionSiteEpoch\":null,\"mailboxVersions\":[{\"computerID\":-1,"
       "\"version\":\"1\"}]}",
       "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientAnswer answer = Send(c.method, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.Header("Content-Length"), "0");
    EXPECT_EQ(answer.Header("x-tarvok-itclient-status"), "");
  }
  EXPECT_THAT(log.LinesOn(kCriticalChannel), IsEmpty());
}

// A body that finds the JSON body budget spent is refused as a busy server refuses, with nothing
// held of it afterwards.
TEST_F(MailboxPlugInTest, ABodyBeyondTheBudgetGetsServiceUnavailable) {
  JSONBodyBudget spent(JSONBodyBudget::kBlockBytes, 0, JSONBodyBudget::kBlockBytes);
  JSONBodyShare other(spent, IPAddress());
  other.Charge(1);
  plugIn = std::make_unique<MailboxPlugIn>(*state, spent, certificates);
  const ClientAnswer answer = Send("POST", RequestJSON({70}));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(spent.HeldBytes(), JSONBodyBudget::kBlockBytes);
}

// Eight slow deflated bodies from one address, each inflating to a tree that holds an eighth of the
// budget and then waiting for the rest of its stream, leave another address's request answered:
// the address holds a quarter of the budget at most, and its bodies beyond that are refused.
TEST_F(MailboxPlugInTest, SlowBodiesFromOneAddressLeaveAnothersRequestAnswered) {
  constexpr std::uint64_t kBlock = JSONBodyBudget::kBlockBytes;
  FakeClock clock;
  const ScopedClock installed(clock);
  JSONBodyBudget budget(64 * kBlock, 0);
  plugIn = std::make_unique<MailboxPlugIn>(*state, budget, certificates);
  // 1,336 zeros in an array: a text of 2,673 bytes and 1,337 values, 131,025 bytes charged: eight
  // blocks.
  std::string zeros = "[0";
  for (int i = 1; i < 1336; ++i) {
    zeros += ",0";
  }
  zeros += "]";
  const std::string deflated = Deflated(zeros);
  // The slow requests, each on a thread of its own. However the test ends, they end: their
  // clients close and every wait in the clock ends before they are joined.
  struct Slow {
    TestClient client;
    std::thread thread;
  };
  struct SlowBodies {
    FakeClock& clock;
    std::vector<std::unique_ptr<Slow>> slow;
    ~SlowBodies() {
      for (const std::unique_ptr<Slow>& body : slow) {
        body->client.Close();
      }
      clock.SetAdvanceOnWait(true);
      for (const std::unique_ptr<Slow>& body : slow) {
        body->thread.join();
      }
    }
  };
  {
    SlowBodies bodies{clock, {}};
    for (int i = 0; i < 8; ++i) {
      bodies.slow.push_back(std::make_unique<Slow>());
      // All but the stream's last byte: the tree is made, and the read waits for the rest.
      const SharingPtr<HTTPRequestParameters> request = requests.Request(
          bodies.slow.back()->client,
          "POST /mailbox-request HTTP/1.1\r\nHost: relay\r\nContent-Encoding: deflate\r\n"
          "Content-Length: " +
              std::to_string(deflated.size()) + "\r\n\r\n" +
              deflated.substr(0, deflated.size() - 1),
          "127.0.0.3");
      bodies.slow.back()->thread =
          std::thread([this, request] { plugIn->RunRequest(request, stopped, configuration); });
      // Each in turn comes to wait in the clock: for the rest of its body, or draining it after
      // its refusal.
      ASSERT_TRUE(clock.WaitForWaiters(bodies.slow.size())) << "body " << bodies.slow.size();
    }
    EXPECT_EQ(budget.HeldBytes(), 16 * kBlock);
    EXPECT_EQ(Send("POST", RequestJSON({70}), "", "127.0.0.2").status, 200);
  }
  EXPECT_EQ(budget.HeldBytes(), 0u);
}

// A body declared over the size limit is refused before a byte of it is read: 400, and the
// connection closes with the rest unread.
TEST_F(MailboxPlugInTest, ABodyOverTheLimitIsRefusedAndClosesTheConnection) {
  ASSERT_TRUE(
      WriteConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit", 1));
  const SharingPtr<HTTPRequestParameters> request = requests.Request(
      client,
      "POST /mailbox-request HTTP/1.1\r\nHost: relay\r\nContent-Length: 1048577\r\n\r\n" +
          std::string(HTTPPlugInInterface::kMostDrainedBodyBytes, '!'),
      "127.0.0.1");
  plugIn->RunRequest(request, stopped, configuration);
  EXPECT_FALSE(request->Connection().IsOpen());
  // The refusal of a client's failure, never the mailbox answer.
  const std::string answer = client.ReadToEnd();
  EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(answer, testing::Not(testing::HasSubstr("application/octet-stream")));
}

TEST_F(MailboxPlugInTest, AVerifiedChildRelayGetsOnlyTheComputersRegisteredThroughIt) {
  LogRecorder log{kDebugChannel};
  const std::string json = RequestJSON({70, 80});
  certified = 7;
  EXPECT_THAT(AnsweredIn(Post(json, "", "127.0.0.2", true).body), ElementsAre(70));
  EXPECT_THAT(log.LinesOn(kDebugChannel),
              ElementsAre("Start processing mailbox request.",
                          "Ignoring mailbox request for computer 80: the client is not "
                          "registered through the requesting relay",
                          "End processing mailbox request."));
  certified = 8;
  EXPECT_THAT(AnsweredIn(Post(json, "", "127.0.0.3", true).body), ElementsAre(80));
  certified = std::nullopt;
  EXPECT_THAT(AnsweredIn(Post(json, "", "127.0.0.2", true).body), IsEmpty());

  log.Clear();
  certified = 7;  // not asked without a verified certificate
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    EXPECT_THAT(AnsweredIn(Post(json, "", from).body), ElementsAre(70, 80));
  }
  for (const std::string& line : log.LinesOn(kDebugChannel)) {
    EXPECT_EQ(line.find("requesting relay"), std::string::npos) << line;
  }
}

}  // namespace
