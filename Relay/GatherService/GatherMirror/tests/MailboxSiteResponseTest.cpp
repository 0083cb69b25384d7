/*
 * Drives the gather mirror plug-in with hand-built HTTP requests for one computer's mailbox site
 * and checks the answer the client reads back, together with what the request left in the mailbox
 * queue and database. A test stores a mailbox if it needs one, then calls Start, then Ask as often
 * as it likes against the same plug-in. Queue and database therefore carry over from one Ask to
 * the next within a test. Two base fixtures each have a member called state, so every use here
 * names the one it means.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Relay/GatherService/GatherMirror/VYDGatherMirrorPlugIn.h"
#include "Relay/GatherService/GatherMirror/tests/PlugInRequests.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFileWriter.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/OpenSSL/ManyVersionSHA1.h"
#include "tests/fakes/ASCIICharacterSetNames.h"
#include "tests/fakes/Interfaces/FakeRelayComponents.h"
#include "tests/fakes/Relay/GatherStateFixture.h"
#include "tests/fakes/Relay/MailboxTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The number at the end has to match the computer that Start registers and that the tests look for
// in the queue.
constexpr char kMailboxSite[] = "http://parent.test:52311/cgi-bin/bfgather.exe/mailboxsite42";

// The gather mirror over a mailbox state in which computer 42 is registered directly.
struct MailboxSiteResponseTest : GatherStateFixture, PlugInRequests, MailboxStateFixture {
  HTTPRequester parentRequester;
  // The computer that a verified client certificate names.
  FakeRelayComponents certificates;
  // Read afresh at each lookup, so a test can change it between two requests without calling Start
  // again; while empty, no computer is named.
  std::optional<std::uint64_t> certified;
  std::unique_ptr<VYDGatherMirrorPlugIn> plugIn;

  void SetUp() override { GatherStateFixture::SetUp(); }
  // The plug-in goes first, while the states it was built over, which belong to the base fixtures,
  // still exist.
  void TearDown() override { plugIn.reset(); }
  // Run once per test before the first Ask. The plug-in gets a raw pointer to the mailbox state,
  // so that state must be in place by then and outlive it.
  void Start() {
    Make();
    registrations.Put(42, "10.0.0.42");
    certificates.certificateComputerID = [this](AcceptedSocket&) { return certified; };
    plugIn = std::make_unique<VYDGatherMirrorPlugIn>(
        options, *GatherStateFixture::state, parentRequester, ASCIICharacterSetNames(),
        MailboxStateFixture::state.get(), &certificates);
  }
  // The query is appended straight after the site's URL, so it must begin with "&" to become a
  // parameter of its own. Each line in headLines must end in "\r\n", because Content-Length
  // follows directly.
  ClientAnswer Ask(const std::string& query, const std::string& headLines = "",
                   bool verified = false) {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client,
        "GET /cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather?url=" + std::string(kMailboxSite) +
            query + " HTTP/1.1\r\nHost: relay\r\nUser-Agent: Mozilla\r\n" + headLines +
            "Content-Length: 0\r\n\r\n",
        "127.0.0.1");
    // This marks only the connection; the computer's number comes from certified, so a test of a
    // verified client sets both.
    if (verified) {
      request->Connection().SetClientCertificateState(AcceptedSocket::kCertificateVerified);
    }
    plugIn->RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }
};

TEST_F(MailboxSiteResponseTest, WithoutAMailboxTheFirstGatherIsQueued) {
  Start();
  const ClientAnswer answer = Ask("");
  EXPECT_THAT(answer.head, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(answer.Header("x-vyd-gather-mirror-status"), "19");
  EXPECT_THAT(MailboxStateFixture::state->QueueForTest().computers, ElementsAre(42));
  EXPECT_TRUE(database.HasMailbox(42));
}

// Three requests meet the same stored mailbox 1,2: a matching hash gets an empty 200, no hash gets
// the plain list, and the signed header gets the packed signed list.
TEST_F(MailboxSiteResponseTest, AMailboxIsAnsweredWithItsListUnlessTheRequesterHasIt) {
  StoreSignedMailbox(42, {1, 2});
  Start();
  // The hash is sent in capitals to show that its hex digits match in either case.
  std::string upper = ManyVersionSHA1(ManyVersion{1, 2}).Text().StdString();
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const ClientAnswer upToDate = Ask("&manyVersionSHA1=" + upper);
  EXPECT_THAT(upToDate.head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(upToDate.Header("Content-Length"), "0");
  EXPECT_EQ(upToDate.Header("x-vyd-gather-mirror-status"), "1,0");
  // The header map's order: names ascending ignoring case.
  EXPECT_LT(upToDate.head.find("Cache-Control"), upToDate.head.find("Date"));

  std::string plainList;
  StringReceiver output(plainList);
  MailboxStateFixture::state->WriteMailboxDirList(output, 42, "UTF-8");
  const ClientAnswer plain = Ask("");
  EXPECT_EQ(plain.status, 200);
  EXPECT_THAT(plain.body, HasSubstr("Source-versions: 1,2\r\n"));
  EXPECT_EQ(plain.body.size(), plainList.size());
  EXPECT_THAT(plain.head, HasSubstr("Content-type: text/plain\r\nContent-type: text/plain\r\n"));

  // The requester names 1,3 while the mailbox holds 1,2: it still gets the stored list at once,
  // and 1,3 is queued as the target for computer 42.
  const ClientAnswer signed_ =
      Ask("", "x-tarvok-directory: signed\r\nx-tarvok-client-site-many-version: 1,3\r\n");
  EXPECT_THAT(signed_.head,
              HasSubstr("Content-type: text/plain\r\nContent-type: application/octet-stream\r\n"));
  // The length 8 is given explicitly to keep the zero byte after the seven visible characters; a
  // plain literal would stop before it.
  ASSERT_THAT(signed_.body, StartsWith(std::string("##SC001\0", 8)));
  const std::string inflated = InflateWithZlib(signed_.body.substr(kContainerHeaderBytes));
  EXPECT_THAT(inflated, HasSubstr("This is an S/MIME signed message"));
  EXPECT_THAT(inflated, HasSubstr("Source-versions: 1,2\r\n"));
  const MailboxState::QueueSnapshot queue = MailboxStateFixture::state->QueueForTest();
  EXPECT_THAT(queue.computers, ElementsAre(42));
  ASSERT_EQ(queue.targets.size(), 1u);
  EXPECT_EQ(queue.targets[0].version, (ManyVersion{1, 3}));
}

TEST_F(MailboxSiteResponseTest, AVerifiedStrangerGetsThePageAndQueuesNothing) {
  Start();
  registrations.PutBelow(43, 7, "10.0.0.43");
  // 9 is neither the mailbox's computer 42 nor one of the numbers registered above.
  certified = 9;
  const ClientAnswer answer = Ask("", "", true);
  EXPECT_THAT(answer.head, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(answer.Header("x-vyd-gather-mirror-status"), "19");
  // The answer looks just like that of a permitted first gather, so only the empty queue and the
  // absent mailbox show the refusal.
  EXPECT_TRUE(MailboxStateFixture::state->QueueForTest().computers.empty());
  EXPECT_FALSE(database.HasMailbox(42));

  certified = 42;
  EXPECT_EQ(Ask("", "", true).status, 404);
  EXPECT_THAT(MailboxStateFixture::state->QueueForTest().computers, ElementsAre(42));
}

}  // namespace
