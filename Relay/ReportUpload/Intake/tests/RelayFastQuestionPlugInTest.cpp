/*
 * Sends HTTP request text through a RelayFastQuestionPlugIn and checks the answer a loopback
 * client reads back. The fixture puts one question in a store, Send builds the request, sets the
 * connection's certificate state, runs the plug-in and then reads the answer, all on the calling
 * thread. The tests cover the lookup by id, the refusals for a bad id or method, the log line for
 * an unknown id, and the certificate check of an authenticating plug-in.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Relay/ReportUpload/Intake/RelayFastQuestionPlugIn.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"

namespace {

using ::testing::ElementsAre;

// Requests to "retrieve-query-content" from 127.0.0.2, run through the plug-in on the test's
// thread, with question 12 in the test's store.
struct RelayFastQuestionPlugInTest : ::testing::Test, LoopbackRequestFixture {
  QueryStore store;
  RelayFastQuestionPlugInTest() {
    FastQuery question;
    question.queryId = 12;
    question.queryBody = CopiedUString<UTF8>("q: names of computers");
    EXPECT_TRUE(store.Add(question));
  }

  ClientAnswer Send(HTTPPlugIn& plugIn, const std::string& method, const std::string& query,
                    std::int32_t certificateState = AcceptedSocket::kCertificateNotVerified) {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client, method + " /retrieve-query-content" + query +
                    " HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n\r\n");
    // The state has to be set before RunRequest, because an authenticating plug-in decides on it
    // while it runs.
    request->Connection().SetClientCertificateState(certificateState);
    plugIn.RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }

  // Members are initialized before the constructor's body runs, so the plug-in is built while the
  // store is still empty. It answers question 12 only because it looks in this store when a
  // request comes.
  RelayFastQuestionPlugIn plugIn{false, store};
};

// Each answer with its status, text and agent status.
TEST_F(RelayFastQuestionPlugInTest, AnswersByIdMethodAndNumber) {
  struct Case {
    const char* method;
    const char* query;
    int status;
    const char* body;
  };
  // The missing id is reported before the method is judged: a POST without an id gets 400, and 405
  // needs an id. 4294967295 is the largest unsigned 32-bit number, so it is read as an id and
  // merely not found, while one more is refused as too large.
  const Case cases[] = {
      {"GET", "?query-id=12", 200, "q: names of computers"},
      {"GET", "?query-id=13", 503, "No query available for the required id"},
      {"GET", "", 400, "\r\nError: no question ID specified\r\n"},
      {"POST", "", 400, "\r\nError: no question ID specified\r\n"},
      {"GET", "?other=12", 400, "\r\nError: no question ID specified\r\n"},
      {"POST", "?query-id=12", 405, "Only GETs are allowed"},
      {"GET", "?query-id=abc", 400, "class NotANumeral"},
      {"GET", "?query-id=4294967296", 400, "class NumeralTooLarge"},
      {"GET", "?query-id=4294967295", 503, "No query available for the required id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + c.query);
    const ClientAnswer answer = Send(plugIn, c.method, c.query);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(answer.Header("x-tarvok-itclient-status"), c.status == 200 ? "1" : "0");
  }
}

TEST_F(RelayFastQuestionPlugInTest, AMissingQuestionIsLoggedWithItsId) {
  // The log must stand before the request runs, or the line would be missed.
  ServerLog log;
  EXPECT_EQ(Send(plugIn, "GET", "?query-id=13").status, 503);
  EXPECT_THAT(log.LinesWith("No query available"),
              ElementsAre("debug: Error: No query available for a client requesting query id = 13"));
}

// An authenticating relay answers only connections whose client certificate was verified.
TEST_F(RelayFastQuestionPlugInTest, AnAuthenticatingRelayRefusesAnUnverifiedCertificate) {
  // It shares the store with the fixture's plug-in, so only the flag can account for a different
  // answer.
  RelayFastQuestionPlugIn authenticating{true, store};
  for (const std::int32_t state :
       {AcceptedSocket::kCertificateFailed, AcceptedSocket::kCertificateNotVerified}) {
    const ClientAnswer refused = Send(authenticating, "GET", "?query-id=12", state);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Invalid existing certificate for retrieve-query-content");
  }
  EXPECT_EQ(Send(authenticating, "GET", "?query-id=12", AcceptedSocket::kCertificateVerified).status,
            200);
  // Without the flag even a failed certificate does not stop the answer.
  EXPECT_EQ(Send(plugIn, "GET", "?query-id=12", AcceptedSocket::kCertificateFailed).status, 200);
}

}  // namespace
