/*
 * Drives the relay's mailbox state against a real database and folder, with a fake parent server,
 * fake clocks and a counted volume around it. Requests and notifications from below fill a queue
 * of computers and target versions; a gather takes that queue, asks the parent in batches, fetches
 * files and certificates, commits, and tells the notifications. The tests follow that path, then
 * its failures, where nothing of a batch may stay behind. Clean-up, recovery, task registration
 * and the signed directory list come last. Many tests run one gather first to empty the queue, so
 * that what they queue stands alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Mailbox/MailboxStorage.h"
#include "Relay/Volume/Errors.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/TimeScaledRequester.h"
#include "tests/fakes/HeapCount.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/CountedVolume.h"
#include "tests/fakes/Relay/MailboxTestSupport.h"
#include "tests/fakes/ScopedClock.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Gives each item as "computer:version", so computer 9 at {1, 3} reads "9:1,3", in the order of
// the list.
std::vector<std::string> Targets(const MailboxVersionList& items) {
  std::vector<std::string> texts;
  for (const MailboxVersionItem& item : items) {
    texts.push_back(std::to_string(item.computerID) + ":" +
                    FormatManyVersion(item.version).Text().StdString());
  }
  return texts;
}

// Keeps order and repeats, so a mailbox answered twice would show.
std::vector<std::uint64_t> Answered(const MailboxResponse& response) {
  std::vector<std::uint64_t> ids;
  for (const MailboxRecord& mailbox : response.mailboxes) {
    ids.push_back(mailbox.computerID);
  }
  return ids;
}

// Tests fill the database and the registrations before they call Make, because building the state
// already reads the registrations.
struct MailboxStateTest : ::testing::Test, MailboxStateFixture {
  LogRecorder log{kDebugChannel, kCriticalChannel};
  // Handed in as the stop event of a gather or clean-up; no test sets it, so the pass runs to its
  // end.
  Event never;

  // Stores mailboxes of the given versions under the test epoch.
  void Store(const std::vector<MailboxRecord>& mailboxes) {
    // Goes to the database directly, past the queue and the notifications. The epoch is the one
    // the fake parent answers with unless a test changes it; with another one, a gather would
    // reset what was stored.
    MailboxResponse response(kMailboxEpoch);
    response.mailboxes = mailboxes;
    database.CommitMailboxes(response);
  }
};

// Computer 6 is registered as not current and is left out; the other two come out in order of ID,
// not of registration.
TEST_F(MailboxStateTest, ConstructionQueuesEveryCurrentRegistration) {
  registrations.Put(5, "10.0.0.5");
  registrations.Put(6, "10.0.0.6", false);
  registrations.Put(3, "10.0.0.3");
  Make();
  EXPECT_THAT(state->QueueForTest().computers, ElementsAre(3, 5));
  EXPECT_TRUE(state->QueueEvent().Wait(0));
}

// Each row gives the version the relay holds, the one the child has and, optionally, the one a
// client has seen. The relay answers when its own is newer than the child's, and queues a gather
// when somebody below knows a newer one than it holds.
TEST_F(MailboxStateTest, ProcessRequestAnswersAndQueuesAsTheVersionsSay) {
  struct Case {
    const char* name;
    bool registered;
    bool stored;
    ManyVersion local;
    ManyVersion requested;
    std::optional<ManyVersion> client;
    bool answered;
    bool queued;
    std::vector<std::string> targets;
  };
  // In the last two rows a client is ahead of the child. With the relay at 1,2 and the client at
  // 1,4 the relay must ask its parent for 1,4; with the relay at 1,3 and the client at 1,2 it can
  // answer by itself.
  const Case cases[] = {
      {"NotADescendant", false, true, {1, 2}, {1}, {}, false, false, {}},
      {"NoLocalRow", true, false, {}, {1}, {}, false, true, {}},
      {"EqualVersions", true, true, {1, 2}, {1, 2}, {}, false, false, {}},
      {"LocalNewer", true, true, {1, 3}, {1, 2}, {}, true, false, {}},
      {"ChildNewer", true, true, {1, 2}, {1, 3}, {}, false, true, {"9:1,3"}},
      {"ClientNewerThanChildAndLocal", true, true, {1, 2}, {1, 2}, ManyVersion{1, 4}, false, true,
       {"9:1,4"}},
      {"ClientNewerThanChildOnly", true, true, {1, 3}, {1, 1}, ManyVersion{1, 2}, true, false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxStateFixture fixture;
    if (c.stored) {
      MailboxResponse response(kMailboxEpoch);
      response.mailboxes = {MailboxOf(9, c.local)};
      fixture.database.CommitMailboxes(response);
    }
    fixture.Make();  // nothing registered yet: the queue starts empty
    fixture.state->GatherFromParent(Event());  // takes the empty queue, resets the event
    // Registered after Make, which queues every current registration: done earlier, computer 9
    // would be in the queue whatever the request says.
    if (c.registered) {
      fixture.registrations.Put(9, "10.0.0.9");
    }
    LogRecorder lines{kDebugChannel};
    MailboxRequest request;
    request.mailboxVersions = {{9, c.requested}};
    if (c.client.has_value()) {
      request.clientVersions = {{9, *c.client}};
    }
    const MailboxResponse response = fixture.state->ProcessRequest(request);
    EXPECT_EQ(Answered(response),
              c.answered ? std::vector<std::uint64_t>{9} : std::vector<std::uint64_t>{});
    const MailboxState::QueueSnapshot queue = fixture.state->QueueForTest();
    EXPECT_EQ(queue.computers.contains(9), c.queued);
    EXPECT_EQ(fixture.state->QueueEvent().Wait(0), c.queued);
    EXPECT_EQ(Targets(queue.targets), c.targets);
    // Queueing a computer that has no row makes a placeholder row for it, so NoLocalRow ends with
    // a mailbox as well.
    EXPECT_EQ(fixture.database.HasMailbox(9), c.stored || c.queued);
    if (!c.registered) {
      EXPECT_THAT(lines.LinesOn(kDebugChannel),
                  ElementsAre("Ignoring mailbox request for computer 9: the client is not a "
                              "descendant"));
    }
  }
}

TEST_F(MailboxStateTest, AnotherEpochGetsOnlyTheLocalEpochAndAMissingOneIsProcessed) {
  Store({MailboxOf(9, {1, 2})});
  Make();
  registrations.Put(9, "10.0.0.9");
  MailboxRequest request;
  request.mailboxVersions = {{9, {1}}};

  // One second apart is enough to count as another epoch. The answer then holds the local epoch
  // and no records, though the mailbox asked for is stored and newer.
  request.actionSiteEpoch = kMailboxEpoch + kMicrosecondsPerSecond;
  const MailboxResponse refused = state->ProcessRequest(request);
  EXPECT_EQ(refused.actionSiteEpoch, std::optional<Time>(kMailboxEpoch));
  EXPECT_THAT(refused.mailboxes, IsEmpty());
  EXPECT_THAT(refused.files, IsEmpty());
  EXPECT_THAT(log.LinesOn(kDebugChannel),
              ElementsAre("Ignoring mailbox request: the actionsite epoch in the request Tue, 14 "
                          "Nov 2023 22:13:21 +0000 does not match our actionsite epoch Tue, 14 "
                          "Nov 2023 22:13:20 +0000"));

  request.actionSiteEpoch.reset();
  EXPECT_THAT(Answered(state->ProcessRequest(request)), ElementsAre(9));

  // A relay without an epoch answers a request that has one.
  database.DeleteAll();
  // A response made without an argument has no epoch, so this commit leaves the emptied database
  // without one.
  MailboxResponse withoutEpoch;
  withoutEpoch.mailboxes = {MailboxOf(9, {1, 2})};
  database.CommitMailboxes(withoutEpoch);
  request.actionSiteEpoch = kMailboxEpoch;
  EXPECT_THAT(Answered(state->ProcessRequest(request)), ElementsAre(9));
}

// Computers are held once each while targets are a list: asking for 9 at versions 2 and 3 gives
// one computer and two targets.
TEST_F(MailboxStateTest, AComputerAskedTwiceIsQueuedOnceWithBothTargets) {
  Store({MailboxOf(9, {1})});
  Make();
  registrations.Put(9, "10.0.0.9");
  MailboxRequest request;
  request.mailboxVersions = {{9, {2}}, {9, {3}}};
  state->ProcessRequest(request);
  const MailboxState::QueueSnapshot queue = state->QueueForTest();
  EXPECT_THAT(queue.computers, ElementsAre(9));
  EXPECT_THAT(Targets(queue.targets), ElementsAre("9:2", "9:3"));
}

// A child's request of many computers is the JSON budget's to bound; what it turns into here stays
// smaller than its text: its records hold each version's components only, and the request is
// worked through in slices. A computer asked for again is answered once.
TEST(MailboxRequestRecordsTest, WhatARequestTurnsIntoStaysSmallerThanItsText) {
  MailboxStateFixture fixture;
  fixture.Make();  // nothing registered yet: the queue starts empty
  constexpr std::uint64_t kComputers = 20'000;
  MailboxResponse stored(kMailboxEpoch);
  for (std::uint64_t id = 1; id <= kComputers; ++id) {
    fixture.registrations.Put(id, "10.0.0.1");
    stored.mailboxes.push_back(MailboxOf(id, {1, 2}));
  }
  fixture.database.CommitMailboxes(stored);
  std::string mailboxes;
  std::string clients;
  for (std::uint64_t id = 1; id <= kComputers; ++id) {
    const std::string element = R"({"computerID":)" + std::to_string(id) + R"(,"version":)";
    // Computer 7 alone asks with version 1 while 1,2 is stored, so it is the one that gets an
    // answer; the others are level. The client versions of 1,1 are older than the stored ones and
    // must queue nothing.
    mailboxes += (id == 1 ? "" : ",") + element + (id == 7 ? R"("1")" : R"("1,2")") + "}";
    clients += (id == 1 ? "" : ",") + element + R"("1,1")" + "}";
  }
  // Computer 7 again, behind: it is answered once.
  const std::string text = R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[)" +
                           mailboxes + R"(,{"computerID":7,"version":""}],"clientVersions":[)" +
                           clients + "]}";
  ConstDataReader reader(text.data(), text.data() + text.size());
  const SharingPtr<JSONValue> root = ParseJSON(reader);

  // Declared outside the block so that it survives the measurement, which begins after the JSON
  // text is parsed and covers the conversion into records alone.
  MailboxRequest request;
  {
    const HeapCount made;
    request = MailboxRequest::FromJSON(root);
    EXPECT_LT(made.PeakGrowthBytes(), text.size());
  }
  // The repeated computer 7 is still two items here; ProcessRequest is what brings it down to one
  // answer.
  ASSERT_EQ(request.mailboxVersions.size(), kComputers + 1);
  {
    const HeapCount made;
    const MailboxResponse response = fixture.state->ProcessRequest(request);
    EXPECT_LT(made.PeakGrowthBytes(), text.size());
    EXPECT_EQ(Answered(response), std::vector<std::uint64_t>{7});
  }
  EXPECT_THAT(fixture.state->QueueForTest().computers, IsEmpty());
}

// The registrations go in after the first gather, so the queue holds just what the calls below
// add. Computers 1 and 2 have mailboxes, 3 a placeholder, 4 and 5 no row, and 8 and 9 are not
// below the relay.
TEST_F(MailboxStateTest, ClientRequestsAndNotificationsQueueWhatTheRelayLacks) {
  Store({MailboxOf(1, {1, 2}), MailboxOf(2, {1, 2})});
  database.CreateMailbox(3);
  Make();
  state->GatherFromParent(Event());
  for (const std::uint64_t id : {1, 2, 3, 4, 5}) {
    registrations.Put(id, "10.0.0.1");
  }

  state->QueueGatherForClient(3);  // a placeholder: the poll will gather it
  state->QueueGatherForClient(8);  // not below the relay
  state->QueueGatherForClient(4);
  state->HandleMailboxNotification({{1, {1, 2}}, {2, {1, 3}}, {5, {1}}, {9, {1}}});
  // Computer 7 is not registered and is queued all the same: this call does not ask whether it is
  // a descendant. The first version, 1,3, becomes the target.
  state->HandleClientVersionAhead({1, 3}, {1, 2}, 7);

  EXPECT_THAT(log.LinesOn(kDebugChannel),
              ElementsAre("Ignoring mailbox request for computer 3: the mailbox will be gathered "
                          "at the next polling interval",
                          "Ignoring mailbox request for computer 8: the client is not a descendant",
                          "Queueing gather of computer 4 mailbox in response to a request from a "
                          "child agent",
                          "Ignoring mailbox notification for computer 9: the client is not a "
                          "descendant",
                          "Ignoring mailbox notification for computer 1: the local mailbox "
                          "version 1,2 dominates the version in the notification 1,2",
                          "Queueing gather of computer 2 mailbox in response to notification",
                          "Queueing gather of computer 5 mailbox in response to notification"));
  const MailboxState::QueueSnapshot queue = state->QueueForTest();
  EXPECT_THAT(queue.computers, ElementsAre(2, 4, 5, 7));
  EXPECT_THAT(Targets(queue.targets), ElementsAre("7:1,3"));
  EXPECT_TRUE(database.HasMailbox(4));
  EXPECT_FALSE(database.HasMailbox(5));  // notifications make no placeholders
  EXPECT_EQ(state->MailboxVersion(1), (ManyVersion{1, 2}));
  // A computer without a row gives the zero version instead of a failure.
  EXPECT_EQ(state->MailboxVersion(6), ManyVersion());
}

// A parent that answers mailbox requests with what `answer` gives for the request, and serves the
// files and certificates put into `paths`.
struct FakeMailboxParent {
  FakeParentServer server;
  // Held while the responder reads the members below, and by Serve and Requests. Tests assign
  // `answer`, `raw` and `answered` without it, so they must do that while no gather is running.
  std::mutex lock;
  std::map<std::string, std::string> paths;
  // By default the parent answers with its epoch and no mailboxes: a gather then succeeds and
  // stores nothing.
  std::function<MailboxResponse(const MailboxRequest&)> answer = [](const MailboxRequest&) {
    return MailboxResponse(kMailboxEpoch);
  };
  // In order of arrival, including requests that then get a 500 or the raw answer.
  std::vector<MailboxRequest> requests;
  // A path whose answer waits for ReleaseHeldReply.
  std::string held;
  // How many mailbox requests are answered; the later ones get a 500.
  std::size_t answered = SIZE_MAX;
  // When set, the answer to every mailbox request as it stands (a hostile parent's).
  std::optional<FakeReply> raw;

  FakeMailboxParent() {
    server.SetResponder([this](const FakeRequest& request) -> std::optional<FakeReply> {
      const std::string line = request.RequestLine();
      if (line.starts_with("POST /mailbox-request ")) {
        // The relay sends its request deflated, so the body must be inflated before it can be
        // parsed.
        const std::string json = InflateWithZlib(request.body);
        ConstDataReader reader(json.data(), json.data() + json.size());
        const MailboxRequest asked = MailboxRequest::FromJSON(ParseJSON(reader));
        // Copied under the lock and called after it is released: the mutex is not recursive, so an
        // answer that calls Serve or Requests would otherwise block itself.
        std::function<MailboxResponse(const MailboxRequest&)> answerNow;
        {
          const std::lock_guard<std::mutex> hold(lock);
          requests.push_back(asked);
          answerNow = answer;
          // The request is already counted here: with `answered` at 1, the first gets its answer
          // and the second a 500.
          if (requests.size() > answered) {
            return FakeReply::Answer(500, "Internal Server Error");
          }
          if (raw.has_value()) {
            return *raw;
          }
        }
        std::string body;
        StringReceiver output(body);
        MailboxResponse::Write(output, answerNow(asked));
        return FakeReply::Answer(200, "OK", body);
      }
      const std::lock_guard<std::mutex> hold(lock);
      for (const auto& [path, content] : paths) {
        // Compares the whole request line, so a path that merely begins like a served one falls
        // through to the 404.
        if (line == "GET " + path + " HTTP/1.1") {
          FakeReply reply = FakeReply::Answer(200, "OK", content);
          reply.held = path == held;
          return reply;
        }
      }
      return FakeReply::Answer(404, "Not Found");
    });
    // The gather finds its parent through this setting. Its path is not the one asked: requests
    // arrive at /mailbox-request on the same server. EXPECT is used because gtest's ASSERT macros
    // return, which a constructor does not allow.
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                         "ParentRelayURL",
                                         server.URL("/cgi-bin/qzenterprise/clientregister.exe")));
  }
  // The GET request lines, in order.
  std::vector<std::string> Gets() {
    std::vector<std::string> lines;
    for (const FakeRequest& request : server.Requests()) {
      if (request.RequestLine().starts_with("GET ")) {
        lines.push_back(request.RequestLine());
      }
    }
    return lines;
  }
  std::vector<MailboxRequest> Requests() {
    const std::lock_guard<std::mutex> hold(lock);
    return requests;
  }
  void Serve(const std::string& path, const std::string& content) {
    const std::lock_guard<std::mutex> hold(lock);
    paths[path] = content;
  }
};

// The first two pairs of hex digits become folders: a digest beginning "a1b2" is asked for at
// /mailbox/files/a1/b2/a1b2 and so on, with the full digest as the last part.
std::string FileURLPath(const std::string& content) {
  const std::string hex =
      HashBytes(SHA1Digest(), UText<UTF8>(std::string_view(content))).ToHexStdString();
  return "/mailbox/files/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
}

std::string CertificatePEMText() {
  return CertificatePEM(TestPKI::Instance().Signer().certificate.Get());
}

struct MailboxGatherTest : MailboxStateTest {
  FakeMailboxParent parent;

  // The parent serves file A and certificate 1, and answers with computer 1's mailbox at version
  // 2, listing the file.
  void AnswerWithFileA() {
    parent.Serve(FileURLPath("file A"), "file A");
    parent.Serve("/mailbox/certificates/1.crt", CertificatePEMText());
    // MailboxOf names certificate 1 unless it is given a fourth argument, which is why 1.crt is
    // served along with the file.
    parent.answer = [](const MailboxRequest&) {
      MailboxResponse response(kMailboxEpoch);
      response.files[1] = MailboxFile(1, "file A");
      response.mailboxes = {MailboxOf(1, {2}, {1})};
      return response;
    };
  }

  // The path comes from the digest of `content`, so it names the place of the intact file even
  // when a test has written something else there.
  FileLocation OnDisk(const std::string& content) {
    return MailboxStorage::FilePath(
        folder, HashBytes(SHA1Digest(), UText<UTF8>(std::string_view(content))));
  }
};

TEST_F(MailboxGatherTest, BatchesOf1000AskTheParentAndStoreWhatItAnswers) {
  // 2,500 computers make batches of 1,000, 1,000 and 500.
  for (std::uint64_t id = 1; id <= 2500; ++id) {
    registrations.Put(id, "10.0.0.1");
  }
  Make();
  // Computer 5 falls into the first batch, so the first request alone may carry its client
  // version.
  state->QueueGatherForClientVersion(5, {1, 3});
  parent.Serve(FileURLPath("file A"), "file A");
  parent.Serve(FileURLPath("file B"), "file B");
  parent.Serve("/mailbox/certificates/3.crt", CertificatePEMText());
  parent.answer = [](const MailboxRequest& request) {
    MailboxResponse response(kMailboxEpoch);
    // Batches are told apart by their first computer: 1 and 1001 get mailboxes, and the third,
    // beginning at 2001, gets an empty answer, which must not fail the gather.
    const std::uint64_t first = request.mailboxVersions.front().computerID;
    if (first == 1) {
      response.files[1] = MailboxFile(1, "file A");
      response.mailboxes = {MailboxOf(2, {1, 2}, {1}, 3), MailboxOf(1, {1, 1}, {1}, 3)};
    } else if (first == 1001) {
      response.files[1] = MailboxFile(1, "file A");
      response.files[2] = MailboxFile(2, "file B");
      response.mailboxes = {MailboxOf(1001, {4}, {1, 2}, 3)};
    }
    return response;
  };

  state->GatherFromParent(never);

  const std::vector<MailboxRequest> requests = parent.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::size_t sizes[] = {1000, 1000, 500};
  // Runs on across the batches, so the loop also shows that no computer is left out, repeated or
  // out of order.
  std::uint64_t expected = 1;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(requests[i].mailboxVersions.size(), sizes[i]);
    for (const MailboxVersionItem& item : requests[i].mailboxVersions) {
      EXPECT_EQ(item.computerID, expected++);
    }
    EXPECT_EQ(Targets(requests[i].clientVersions),
              i == 0 ? std::vector<std::string>{"5:1,3"} : std::vector<std::string>{});
  }
  for (const FakeRequest& request : parent.server.Requests()) {
    if (request.RequestLine().starts_with("POST")) {
      EXPECT_EQ(request.Field("Content-Encoding"), std::optional<std::string>("deflate"));
    }
  }
  // Both batches list file A and certificate 3, but each is fetched once; the second batch finds
  // them on disk and asks for file B alone.
  EXPECT_THAT(parent.Gets(), ElementsAre("GET " + FileURLPath("file A") + " HTTP/1.1",
                                         "GET /mailbox/certificates/3.crt HTTP/1.1",
                                         "GET " + FileURLPath("file B") + " HTTP/1.1"));
  EXPECT_EQ(ReadFile(OnDisk("file B").Text().StdString()), "file B");
  EXPECT_EQ(database.MailboxVersion(1), (ManyVersion{1, 1}));
  EXPECT_EQ(database.MailboxVersion(1001), (ManyVersion{4}));
  // Told in the order of the parent's answer, 2 before 1, and not by computer ID.
  EXPECT_THAT(notifications.Told(), ElementsAre("2:1,2", "1:1,1", "1001:4"));
  // The gather has taken the whole queue, so the event must be reset, or a task waiting on it
  // would run again for nothing.
  EXPECT_FALSE(state->QueueEvent().Wait(0));
}

TEST_F(MailboxGatherTest, AFileOnDiskIsFetchedAgainOnlyWhenARepairAsksToVerify) {
  registrations.Put(1, "10.0.0.1");
  Make();
  AnswerWithFileA();
  state->GatherFromParent(never);
  ASSERT_EQ(parent.Gets().size(), 2u);

  // The damaged bytes lie under the digest of the intact content, so the damage shows only when
  // the file is hashed.
  WriteFile(OnDisk("file A").Text().StdString(), "damaged");
  state->PollAllMailboxes();
  state->GatherFromParent(never);
  EXPECT_EQ(parent.Gets().size(), 2u);  // on disk, not verified

  // Recovery deletes the mailbox that uses the damaged file, queues its computer, and sets
  // verifyFiles. Without that flag the next gather would trust the file for being there, as the
  // one above did.
  state->RecoverFromCorruption({MailboxFile(1, "file A").sha1}, {});
  EXPECT_FALSE(database.HasMailbox(1));
  EXPECT_TRUE(state->QueueForTest().verifyFiles);
  EXPECT_THAT(state->QueueForTest().computers, ElementsAre(1));
  state->GatherFromParent(never);
  EXPECT_EQ(parent.Gets().size(), 3u);  // the file again; the readable certificate stays
  EXPECT_EQ(ReadFile(OnDisk("file A").Text().StdString()), "file A");
  EXPECT_EQ(database.MailboxVersion(1), (ManyVersion{2}));
}

TEST_F(MailboxGatherTest, FailuresEndTheTaskRunWithTheirMessage) {
  registrations.Put(1, "10.0.0.1");
  Make();
  TaskScheduler scheduler;
  // Runs through the scheduler, because what is tested includes its catch: the exception must
  // leave RunGatherTask and be logged under the task's name, not end the test.
  const auto run = [&] {
    scheduler.RunTask([&](const Event& stop) { state->RunGatherTask(stop); },
                      "ProcessMailboxQueue");
  };
  // Served under the path of "file A" with other content, so the download succeeds and its digest
  // does not match.
  parent.Serve(FileURLPath("file A"), "not file A");
  parent.answer = [](const MailboxRequest&) {
    MailboxResponse response(kMailboxEpoch);
    response.files[1] = MailboxFile(1, "file A");
    response.mailboxes = {MailboxOf(1, {2}, {1})};
    return response;
  };
  run();
  const std::string hexA = MailboxFile(1, "file A").sha1.ToHexStdString();
  const std::string hexGot = MailboxFile(1, "not file A").sha1.ToHexStdString();
  EXPECT_THAT(log.LinesOn(kCriticalChannel),
              ElementsAre("Mailbox file " + hexA + " download failed: sha1 of downloaded file (" +
                              hexGot + ") does not match",
                          "Error running task ProcessMailboxQueue: class MailboxFileHashMismatch"));
  EXPECT_FALSE(OnDisk("file A").Exists());
  EXPECT_FALSE(database.HasMailbox(1));
  // The listing covers the top level of the mailbox folder: the database alone may be left, with
  // no temporary file and no folder made for the download.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Text().StdString())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, ElementsAre("Mailboxes.db"));

}

// The task may run back to back (a poll period of 0): an unset parent URL is said once, not at
// every run, and again only after a run found the URL set; a failed exchange with the parent is
// the requester's to say, and the task's own line about it goes on "debug".
TEST_F(MailboxGatherTest, AnUnsetParentIsSaidOnceUntilARunFindsItSet) {
  registrations.Put(1, "10.0.0.1");
  Make();
  TaskScheduler scheduler;
  const auto runs = [&](int count) {
    for (int run = 0; run < count; ++run) {
      // Each run needs something in the queue; polling puts the registered computer back, so each
      // one gets as far as looking for the parent.
      state->PollAllMailboxes();
      scheduler.RunTask([&](const Event& stop) { state->RunGatherTask(stop); },
                        "ProcessMailboxQueue");
    }
  };
  const auto setParent = [](const std::string& url) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                         "ParentRelayURL", url));
  };
  // The line goes to the log itself; the recorder sees what reaches the scheduler's boundary.
  LogManagerRecording said{kCriticalChannel};
  const auto unset = EndsWith("Mailbox gather: parent relay URL is not set");
  log.Clear();
  setParent("");
  // Three runs without a URL must leave a single line.
  runs(3);
  EXPECT_THAT(said.Messages(), ElementsAre(unset));
  setParent(parent.server.URL("/cgi-bin/qzenterprise/clientregister.exe"));
  runs(1);
  // This run finds the URL set and reaches the parent, which re-arms the message: the two unset
  // runs that follow add one more line, not two.
  EXPECT_EQ(parent.Requests().size(), 1u);
  setParent("");
  runs(2);
  EXPECT_THAT(said.Messages(), ElementsAre(unset, unset));
  // The unset URL is a normal end of the run. An exception leaving the task would have put the
  // scheduler's error line here.
  EXPECT_THAT(log.LinesOn(kCriticalChannel), IsEmpty());

  parent.server.Stop();
  // The address is still well formed but nothing listens there, so the two runs fail at connecting
  // and not at the setting.
  setParent(parent.server.URL("/cgi-bin/qzenterprise/clientregister.exe"));
  runs(2);
  EXPECT_THAT(said.Messages(), ElementsAre(unset, unset));
  EXPECT_THAT(log.LinesOn(kCriticalChannel), IsEmpty());
  EXPECT_THAT(log.LinesOn(kDebugChannel),
              Contains(StartsWith("Mailbox gather: HTTP Error 7: Couldn't connect to server")));
}

// A mailbox file takes its room from the volume's as it arrives: one that would leave less than the
// margin free is refused with the margin's reason, its temporary file goes and nothing of the
// batch is committed.
TEST_F(MailboxGatherTest, AFilePastTheVolumesMarginIsRefused) {
  registrations.Put(1, "10.0.0.1");
  Make();
  // Six MiB against the four MiB that the volume below has free above its margin.
  const std::string big(6u << 20, 'm');
  parent.Serve(FileURLPath(big), big);
  parent.Serve("/mailbox/certificates/1.crt", CertificatePEMText());
  parent.answer = [&big](const MailboxRequest&) {
    MailboxResponse response(kMailboxEpoch);
    response.files[1] = MailboxFile(1, big);
    response.mailboxes = {MailboxOf(1, {2}, {1})};
    return response;
  };
  CountedVolume disk({folder.Text().StdString()}, 1ull << 30,
                     FreeSpaceMargin(1ull << 30) + (4u << 20));
  // From here on the free space is read from the counted disk instead of the real volume.
  volume = disk.Reading();
  try {
    state->GatherFromParent(never);
    ADD_FAILURE() << "the file was taken";
  } catch (const VolumeMarginReached& refused) {
    EXPECT_THAT(refused.Message().StdString(),
                ::testing::HasSubstr(" would keep less than its free-space margin"));
  }
  // The lowest value seen during the whole gather counts, so a file written first and deleted
  // afterwards would still fail here.
  EXPECT_GE(disk.LowestFreeBytes(), disk.Margin());
  // Room promised to the download must be handed back when it is refused; otherwise later
  // downloads would find less than there is.
  EXPECT_EQ(room.PromisedBytes(), 0u);
  EXPECT_FALSE(OnDisk(big).Exists());
  EXPECT_FALSE(database.HasMailbox(1));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Text().StdString())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, ElementsAre("Mailboxes.db"));
  // Puts the real reader back before `disk` goes out of scope, since the fixture outlives it.
  volume = &ReadVolumeSpace;
}

// A batch that fails before its mailboxes are committed takes back the files and certificates it
// moved in, whatever failed (a file the parent does not serve, a file past the volume's margin, a
// certificate the parent does not serve), so that its room is free again at once; a file that was
// on disk before the batch stays.
TEST_F(MailboxGatherTest, AFailedBatchRemovesTheFilesItStored) {
  // Stored under its own digest before the gather, so the batch finds it there and must not count
  // it among the files it moved in itself.
  const FileLocation kept = OnDisk("kept before");
  CreateDirectoryChain(kept.Parent());
  WriteFile(kept.Text().StdString(), "kept before");
  registrations.Put(1, "10.0.0.1");
  Make();
  const std::string big(6u << 20, 'b');
  struct Case {
    const char* name;
    // The files the mailbox lists, in the order they are fetched; those served, and the
    // certificate's serving.
    std::vector<std::string> listed;
    std::vector<std::string> served;
    bool certificateServed;
  };
  // The three batches fail at different points: at "three", which gets a 404; at the 6 MiB file,
  // with 5 MiB free above the margin; and at the certificate, after the listed files are in place.
  const Case cases[] = {
      {"AFileNotServed", {"one", "two", "three"}, {"one", "two"}, true},
      {"AFilePastTheMargin", {"four", "five", big}, {"four", "five", big}, true},
      {"ACertificateNotServed", {"six", "seven"}, {"six", "seven"}, false},
  };
  CountedVolume disk({folder.Text().StdString()}, 1ull << 30,
                     FreeSpaceMargin(1ull << 30) + (5u << 20));
  volume = disk.Reading();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.certificateServed) {
      parent.Serve("/mailbox/certificates/9.crt", CertificatePEMText());
    } else {
      // The cases before this one served certificate 9, so it has to be withdrawn for the request
      // to get a 404.
      const std::lock_guard<std::mutex> hold(parent.lock);
      parent.paths.erase("/mailbox/certificates/9.crt");
    }
    for (const std::string& content : c.served) {
      parent.Serve(FileURLPath(content), content);
    }
    parent.answer = [&c](const MailboxRequest&) {
      MailboxResponse response(kMailboxEpoch);
      std::vector<std::uint64_t> ids;
      for (std::uint64_t id = 1; id <= c.listed.size(); ++id) {
        // Fetched in the order of their IDs.
        response.files[id] = MailboxFile(id, c.listed[id - 1]);
        ids.push_back(id);
      }
      // Takes the ID after the listed ones, so it comes last and just the certificate case gets
      // that far; there it is found on disk.
      response.files[c.listed.size() + 1] = MailboxFile(c.listed.size() + 1, "kept before");
      ids.push_back(c.listed.size() + 1);
      response.mailboxes = {MailboxOf(1, {2}, ids, 9)};
      return response;
    };
    const std::size_t fetchedBefore = parent.Gets().size();
    state->PollAllMailboxes();
    // Each case fails with a different exception type; what they share, and what is tested, is the
    // state left behind.
    EXPECT_ANY_THROW(state->GatherFromParent(never));
    // Every listed file up to the failing one was asked for.
    EXPECT_GE(parent.Gets().size() - fetchedBefore, c.served.size());
    // Goes through the listed files and not just the served ones, so the file that failed must
    // leave nothing either.
    for (const std::string& content : c.listed) {
      EXPECT_FALSE(OnDisk(content).Exists()) << content.substr(0, 10);
    }
    EXPECT_FALSE(MailboxStorage::CertificatePath(folder, 9).Exists());
    EXPECT_FALSE(database.HasMailbox(1));
    EXPECT_EQ(ReadFile(kept.Text().StdString()), "kept before");
  }
  EXPECT_GE(disk.LowestFreeBytes(), disk.Margin());
  EXPECT_EQ(room.PromisedBytes(), 0u);
  EXPECT_THAT(log.LinesOn(kDebugChannel),
              Contains("Mailbox gather: deleted " + OnDisk("one").Text().StdString()));
  volume = &ReadVolumeSpace;
}

TEST_F(MailboxGatherTest, AParentOfAnotherEpochResetsTheMailboxes) {
  Store({MailboxOf(1, {1})});
  registrations.Put(1, "10.0.0.1");
  registrations.Put(2, "10.0.0.2");
  Make();
  parent.answer = [](const MailboxRequest& request) {
    // One second later than the epoch the local mailbox was stored under.
    MailboxResponse response(kMailboxEpoch + kMicrosecondsPerSecond);
    response.mailboxes = {MailboxOf(request.mailboxVersions.front().computerID, {7})};
    return response;
  };
  parent.Serve("/mailbox/certificates/1.crt", CertificatePEMText());
  // Stopping after the first answer keeps the state between the reset and the next commit visible;
  // with a second answer the database would be filled again.
  parent.answered = 1;  // the second request gets a 500
  EXPECT_THROW(state->GatherFromParent(never), UnexpectedHTTPResponse);

  EXPECT_THAT(log.LinesOn(kDebugChannel),
              Contains("Mailbox gather: resetting mailbox state because our parent's actionsite "
                       "epoch Tue, 14 Nov 2023 22:13:21 +0000 does not match our action site "
                       "epoch Tue, 14 Nov 2023 22:13:20 +0000"));
  EXPECT_FALSE(database.HasMailbox(1));
  EXPECT_EQ(database.GetActionSiteEpoch(), std::nullopt);
  // The first answer did hold a mailbox, at version 7, but it came with the foreign epoch and is
  // dropped, so nobody is told of it.
  EXPECT_THAT(notifications.Told(), IsEmpty());
  // The second request asks again for every current registration.
  const std::vector<MailboxRequest> requests = parent.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(ComputerIDsOf(requests[1].mailboxVersions),
              ElementsAre(1, 2));
}

// The parent's answer is bound by what was asked: 104,857 bytes a computer at the default body
// size limit, at least 1 MiB, on the wire and in the records made of it, within a deadline of
// 30 s and that bound at 64 KiB/s; a file by the body size limit, a certificate by 1 MiB.
TEST_F(MailboxGatherTest, EachExchangeIsBoundByWhatItAsksFor) {
  TimeScaledRequester recording(requester, 1);
  for (std::uint64_t id = 1; id <= 50; ++id) {
    registrations.Put(id, "10.0.0.1");
  }
  // The requester is handed over at construction, so this test builds its own state around the
  // recording one instead of calling Make.
  MailboxState fifty(folder, database, registrations, notifications, recording, room, bodyLimit);
  AnswerWithFileA();
  fifty.GatherFromParent(never);
  parent.answer = [](const MailboxRequest&) { return MailboxResponse(kMailboxEpoch); };
  // One computer in the queue, which gives the smallest bound a request can have.
  fifty.QueueGatherForClientVersion(7, {1});
  fifty.GatherFromParent(never);

  const std::vector<HTTPRequestOptions> asked = recording.Asked();
  ASSERT_EQ(asked.size(), 4u);  // 50 computers, the file, the certificate, then 1 computer
  // Fifty computers give 50 × 104,857 = 5,242,850 bytes, and at 65,536 bytes a second that is
  // 79.999542 s on top of the 30. A file of 104,857,600 bytes gets 1,600 s more, and 1 MiB gets
  // 16. One computer's 104,857 bytes lie below the floor, so it gets 1 MiB.
  const struct {
    const char* exchange;
    std::uint64_t limit;
    std::int64_t deadline;
  } expected[] = {{"fifty computers", 5'242'850, 109'999'542},
                  {"file", 104'857'600, 1'630'000'000},
                  {"certificate", 1'048'576, 46'000'000},
                  {"one computer", 1'048'576, 46'000'000}};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(expected[i].exchange);
    EXPECT_EQ(asked[i].bounds.answerLimitBytes, expected[i].limit);
    EXPECT_EQ(asked[i].bounds.deadline, expected[i].deadline);
  }
}

// An answer one byte past its bound fails the gather with the bound, and nothing of it is kept:
// the parent's answer, a file, a certificate.
TEST_F(MailboxGatherTest, AnAnswerPastItsBoundFailsAndNothingIsKept) {
  // With the body limit at 1 MiB, the bounds of a file, a certificate and an answer for one
  // computer are all 1 MiB, so one expected value serves the three cases.
  bodyLimit.Set(1 << 20);
  registrations.Put(1, "10.0.0.1");
  Make();
  const std::string atLimit(1 << 20, 'f');
  const std::string overLimit((1 << 20) + 1, 'f');
  // The certificate comes first and blank lines follow, so the text is too long without being
  // malformed at its start.
  const std::string overLimitPEM = CertificatePEMText() + std::string((1 << 20) + 1, '\n');
  // The returned function holds copies of the file and the certificate number, since it is called
  // long after this one has returned.
  const auto answer = [](const std::string& file, std::uint32_t certificate) {
    return [file, certificate](const MailboxRequest&) {
      MailboxResponse response(kMailboxEpoch);
      response.files[1] = MailboxFile(1, file);
      response.mailboxes = {MailboxOf(1, {2}, {1}, certificate)};
      return response;
    };
  };
  parent.Serve(FileURLPath(atLimit), atLimit);
  parent.Serve(FileURLPath(overLimit), overLimit);
  parent.Serve("/mailbox/certificates/1.crt", CertificatePEMText());
  parent.Serve("/mailbox/certificates/2.crt", overLimitPEM);

  // Scripts run as their case comes up. "Answer" must stay last: it sets `raw`, which overrides
  // `answer` for every later request.
  const struct {
    const char* name;
    std::function<void()> script;
  } cases[] = {
      {"File", [&] { parent.answer = answer(overLimit, 1); }},
      {"Certificate", [&] { parent.answer = answer(atLimit, 2); }},
      {"Answer",
       [&] {
         std::string body;
         StringReceiver output(body);
         MailboxResponse::Write(output, MailboxResponse(kMailboxEpoch));
         // Begins as a valid response and is padded to one byte past the bound, so its length is
         // what fails.
         body.resize((1 << 20) + 1, 'x');
         parent.raw = FakeReply::Answer(200, "OK", body);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    state->PollAllMailboxes();
    try {
      state->GatherFromParent(never);
      ADD_FAILURE() << "the answer was taken";
    } catch (const HTTPAnswerTooLarge& failure) {
      EXPECT_EQ(failure.LimitBytes(), 1u << 20);
    }
    // The zero version means that no mailbox was stored, even in the certificate case, where the
    // file had already been downloaded.
    EXPECT_EQ(database.MailboxVersion(1), ManyVersion());
    EXPECT_FALSE(OnDisk(overLimit).Exists());
    EXPECT_FALSE(MailboxStorage::CertificatePath(folder, 2).Exists());
  }

  // At its bound, a file is taken.
  parent.raw.reset();
  // The same file as in the certificate case, exactly 1 MiB long, now with a certificate that is
  // served.
  parent.answer = answer(atLimit, 1);
  state->PollAllMailboxes();
  state->GatherFromParent(never);
  EXPECT_EQ(database.MailboxVersion(1), (ManyVersion{2}));
  EXPECT_TRUE(OnDisk(atLimit).Exists());
}

// Whatever the parent answers, the relay keeps only what it asked for: an answer with the large
// mailboxes of computers it did not ask for, or files no mailbox lists, fails with its reason, and
// nothing of it is fetched, written or stored.
TEST_F(MailboxGatherTest, AnAnswerOfWhatWasNotAskedForIsRefusedAndNothingOfItIsKept) {
  registrations.Put(1, "10.0.0.1");
  Make();
  Store({MailboxOf(1, {1})});
  parent.Serve(FileURLPath("file A"), "file A");
  parent.Serve("/mailbox/certificates/1.crt", CertificatePEMText());
  const auto large = [](std::uint64_t computerID) {
    MailboxRecord mailbox = MailboxOf(computerID, {9}, {1});
    // Two of these alone fill the 1 MiB that one computer's answer may make, yet the expected
    // reason names computer 1001: the refusal comes at the first ID, before its data counts.
    mailbox.files.front().encryptedData = std::string(512 << 10, 'e');
    return mailbox;
  };
  const struct {
    const char* name;
    MailboxResponse answer;
    std::string reason;
  } cases[] = {
      {"ComputersNotAsked",
       [&] {
         MailboxResponse response(kMailboxEpoch);
         response.files[1] = MailboxFile(1, "file A");
         response.mailboxes = {large(1001), large(1002)};
         return response;
       }(),
       "The parent answered with the mailbox of computer 1001, which was not asked for"},
      {"AFileNoMailboxLists",
       [&] {
         MailboxResponse response(kMailboxEpoch);
         response.files[1] = MailboxFile(1, "file A");
         // This mailbox was asked for but lists no files, so file 1 belongs to nothing.
         response.mailboxes = {MailboxOf(1, {9})};
         return response;
       }(),
       "The parent answered with mailbox file 1, which no mailbox asked for lists"},
      {"FilesWithoutMailboxes",
       [&] {
         MailboxResponse response(kMailboxEpoch);
         response.files[1] = MailboxFile(1, "file A");
         return response;
       }(),
       "The parent answered with mailbox file 1, which no mailbox asked for lists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountedVolume disk({folder.Text().StdString()}, 1ull << 30,
                       FreeSpaceMargin(1ull << 30) + (8u << 20));
    volume = disk.Reading();
    parent.answer = [&c](const MailboxRequest&) { return c.answer; };
    state->PollAllMailboxes();
    try {
      state->GatherFromParent(never);
      ADD_FAILURE() << "the answer was taken";
    } catch (const std::exception& failure) {
      // Reads the exception in flight, so it has to be called inside the handler.
      EXPECT_EQ(DescribeCurrentException().Text().StdString(), c.reason);
    }
    EXPECT_THAT(parent.Gets(), IsEmpty());
    EXPECT_EQ(database.GetComputerIDs(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(database.MailboxVersion(1), (ManyVersion{1}));
    // Equal to the space at the start, not merely above the margin: a temporary file written and
    // deleted again would have lowered it.
    EXPECT_EQ(disk.LowestFreeBytes(), FreeSpaceMargin(1ull << 30) + (8u << 20));
    EXPECT_THAT(notifications.Told(), IsEmpty());
  }
  volume = &ReadVolumeSpace;
}

// The mailbox database takes its room as the files do: a commit whose rows would leave less than
// the margin free is refused with the margin's reason, free space never falls below it, and the
// database is as it was; a commit that fits goes in.
TEST_F(MailboxGatherTest, ACommitPastTheVolumesMarginIsRefusedAndTheDatabaseStaysAsItWas) {
  constexpr std::uint64_t kComputers = 60;
  for (std::uint64_t id = 1; id <= kComputers; ++id) {
    registrations.Put(id, "10.0.0.1");
  }
  Make();
  parent.Serve("/mailbox/certificates/1.crt", CertificatePEMText());
  // Captured by reference, so raising it later changes what the parent answers: 10 bytes go with
  // version 1, any other size with version 2.
  std::size_t dataBytes = 10;
  parent.answer = [&](const MailboxRequest& request) {
    MailboxResponse response(kMailboxEpoch);
    for (const MailboxVersionItem& item : request.mailboxVersions) {
      MailboxRecord mailbox = MailboxOf(item.computerID, {dataBytes == 10 ? 1u : 2u});
      mailbox.signature = std::string(dataBytes, 's');
      response.mailboxes.push_back(mailbox);
    }
    return response;
  };
  const std::uint64_t margin = FreeSpaceMargin(1ull << 30);
  // Leaves 4,608 KiB, or 4,718,592 bytes, above the margin: room for the first commit, not for the
  // second.
  CountedVolume disk({folder.Text().StdString()}, 1ull << 30, margin + (4608u << 10));
  volume = disk.Reading();
  state->GatherFromParent(never);
  ASSERT_EQ(database.MailboxVersion(kComputers), (ManyVersion{1}));
  const std::string file = MailboxStorage::DatabasePath(folder).Text().StdString();
  const std::uintmax_t bytes = std::filesystem::file_size(file);

  // Five and a half megabytes of signatures, within the answer's bound of 60 computers.
  dataBytes = 90'000;
  state->PollAllMailboxes();
  try {
    state->GatherFromParent(never);
    ADD_FAILURE() << "the commit was taken";
  } catch (const VolumeMarginReached& refused) {
    EXPECT_THAT(refused.Message().StdString(),
                HasSubstr(" would keep less than its free-space margin"));
  }
  EXPECT_GE(disk.LowestFreeBytes(), disk.Margin());
  EXPECT_EQ(room.PromisedBytes(), 0u);
  EXPECT_EQ(std::filesystem::file_size(file), bytes);
  // A journal left here would make SQLite roll the database back when it is next opened, and would
  // hold on to room.
  EXPECT_FALSE(std::filesystem::exists(file + "-journal"));
  for (std::uint64_t id = 1; id <= kComputers; ++id) {
    EXPECT_EQ(database.MailboxVersion(id), (ManyVersion{1}));
  }
  // The version alone could stay while the row's content changed, so the signature is compared
  // too.
  EXPECT_EQ(database.GetMailbox(1).mailboxes.front().signature, std::string(10, 's'));
  volume = &ReadVolumeSpace;
}

// Clean-up can run beside a gather and keeps files that are too new, so tests that expect a
// deletion must age their files first.
struct MailboxCleanupTest : MailboxStateTest {
  // A file of the mailbox folder written an hour ago.
  FileLocation PutOld(const FileLocation& file, const std::string& content) {
    CreateDirectoryChain(file.Parent());
    WriteFile(file.Text().StdString(), content);
    // Measured on the installed clock, so a file is also old for a test that has put a fake one
    // in.
    FileItem(file).SetLastWriteTime(CurrentClock().WallMicroseconds() -
                                    3600 * kMicrosecondsPerSecond);
    return file;
  }
  FileLocation OnDisk(const std::string& content) {
    return MailboxStorage::FilePath(
        folder, HashBytes(SHA1Digest(), UText<UTF8>(std::string_view(content))));
  }
};

TEST_F(MailboxCleanupTest, UnregisteredMailboxesAndUnlistedFilesGoExpiredOnesStay) {
  MailboxResponse response(kMailboxEpoch);
  response.files[1] = MailboxFile(1, "kept");
  response.files[2] = MailboxFile(2, "removed");
  // Mailbox 2 has no registration at all, while 1 has an expired one. Only the first of these
  // costs a mailbox its row, and the row's file then goes with it.
  response.mailboxes = {MailboxOf(1, {1}, {1}), MailboxOf(2, {1}, {2})};
  database.CommitMailboxes(response);
  registrations.Put(1, "10.0.0.1", false);  // expired, still listed
  Make();
  const FileLocation kept = PutOld(OnDisk("kept"), "kept");
  const FileLocation removed = PutOld(OnDisk("removed"), "removed");
  const FileLocation stray = PutOld(FileLocation(MailboxStorage::FilesFolder(folder), "notes.txt"),
                                    "notes");

  state->Cleanup(never);

  EXPECT_TRUE(database.HasMailbox(1));
  EXPECT_FALSE(database.HasMailbox(2));
  EXPECT_TRUE(kept.Exists());
  EXPECT_FALSE(removed.Exists());
  // The two folders named after the digest's first digits go once they are empty, but the files
  // folder above them stays.
  EXPECT_FALSE(removed.Parent().Exists());
  EXPECT_FALSE(removed.Parent().Parent().Exists());
  // A name that is not a digest cannot be listed by a mailbox, so the file goes like any unlisted
  // one.
  EXPECT_FALSE(stray.Exists());
  EXPECT_TRUE(MailboxStorage::FilesFolder(folder).Exists());
  const std::vector<std::string> lines = log.LinesOn(kDebugChannel);
  EXPECT_EQ(lines.front(), "Mailbox cleanup: beginning cleanup");
  EXPECT_EQ(lines.back(), "Mailbox cleanup: cleanup complete");
  EXPECT_THAT(lines, Contains("Mailbox cleanup: deleted " + stray.Text().StdString()));
  EXPECT_THAT(lines, Contains("Mailbox cleanup: deleted " + removed.Text().StdString()));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("cleanup error"))));
}

// The clean-up runs an hour into the pass on the wall clock (the monotonic one, which the
// transfers' time-outs read, stands still): only the pass's start keeps the file it moved in.
TEST_F(MailboxCleanupTest, AFileMovedInByARunningGatherIsKept) {
  // Starts at the real time because the files' own timestamps come from the file system and are
  // compared with this clock.
  FakeClock clock(Clock::System().WallMicroseconds());
  ScopedClock installed(clock);
  FakeMailboxParent parent;
  registrations.Put(1, "10.0.0.1");
  Make();
  parent.Serve(FileURLPath("first"), "first");
  parent.Serve(FileURLPath("second"), "second");
  parent.Serve("/mailbox/certificates/1.crt", CertificatePEMText());
  // Keeps the gather in the middle of its batch: the first file is moved in, the second is
  // awaited, and nothing is committed.
  parent.held = FileURLPath("second");
  parent.answer = [](const MailboxRequest&) {
    MailboxResponse response(kMailboxEpoch);
    response.files[1] = MailboxFile(1, "first");
    response.files[2] = MailboxFile(2, "second");
    response.mailboxes = {MailboxOf(1, {2}, {1, 2})};
    return response;
  };
  // Shows that the clean-up really deletes during the gather; without it, a clean-up that did
  // nothing would pass.
  const FileLocation stray = PutOld(OnDisk("stray"), "stray");
  // An exception leaving a thread's function would end the process, so it is turned into a test
  // failure here.
  std::thread gather([&] {
    try {
      state->GatherFromParent(never);
    } catch (...) {
      ADD_FAILURE() << DescribeCurrentException().Text().StdString();
    }
  });
  ASSERT_TRUE(parent.server.WaitForRequests(3));  // the request, the first file, the held second
  // No committed mailbox lists this file yet, so the database gives the clean-up no reason to keep
  // it.
  ASSERT_TRUE(OnDisk("first").Exists());

  clock.SetWall(clock.WallMicroseconds() + 3600 * kMicrosecondsPerSecond);
  state->Cleanup(never);
  EXPECT_TRUE(OnDisk("first").Exists());
  EXPECT_FALSE(stray.Exists());

  // Must come before the join, since the gather is waiting for this reply.
  parent.server.ReleaseHeldReply();
  gather.join();
  EXPECT_EQ(database.MailboxVersion(1), (ManyVersion{2}));
  EXPECT_TRUE(OnDisk("second").Exists());
}

// The clean-up says an error only when there is one, naming the path: a relay that has not
// gathered a file yet has no files folder, which is nothing wrong; a database it cannot read is.
TEST_F(MailboxCleanupTest, AnErrorIsSaidOnlyWhenThereIsOneNamingThePath) {
  Make();
  state->Cleanup(never);
  EXPECT_THAT(log.LinesOn(kDebugChannel), ElementsAre("Mailbox cleanup: beginning cleanup",
                                                      "Mailbox cleanup: cleanup complete"));
  log.Clear();

  const std::string file = MailboxStorage::DatabasePath(folder).Text().StdString();
  // Overwrites the database with bytes that have no SQLite header, which SQLite reports as error
  // 26.
  WriteFile(file, std::string(4096, 'x'));
  // Cleanup does not throw: the failure becomes a log line and the closing line still follows.
  state->Cleanup(never);
  EXPECT_THAT(log.LinesOn(kDebugChannel),
              ElementsAre("Mailbox cleanup: beginning cleanup",
                          "Mailbox cleanup: cleanup error: " + file +
                              ": file is not a database (SQLite error 0-26)",
                          "Mailbox cleanup: cleanup complete"));
}

TEST_F(MailboxCleanupTest, RecoveryDeletesUnlistedFilesAndRequeuesTheUsersOfListedOnes) {
  MailboxResponse response(kMailboxEpoch);
  response.files[1] = MailboxFile(1, "listed");
  response.mailboxes = {MailboxOf(4, {1}, {1}, 6)};
  database.CommitMailboxes(response);
  Make();
  // Empties the queue and resets the event, so that what recovery queues can be told apart.
  state->GatherFromParent(never);
  const FileLocation unlisted = PutOld(OnDisk("unlisted"), "damaged");
  const FileLocation certificate = PutOld(MailboxStorage::CertificatePath(folder, 9), "x");

  // No mailbox uses either of them, so there is nobody to ask for again: both are deleted, the
  // queue stays empty and verifyFiles stays off.
  state->RecoverFromCorruption({MailboxFile(0, "unlisted").sha1}, {9});
  EXPECT_FALSE(unlisted.Exists());
  EXPECT_FALSE(certificate.Exists());
  EXPECT_THAT(state->QueueForTest().computers, IsEmpty());
  EXPECT_FALSE(state->QueueForTest().verifyFiles);
  EXPECT_THAT(log.LinesOn(kDebugChannel),
              ElementsAre("File not referenced: " + unlisted.Text().StdString() + ", removing it",
                          "Certificate not referenced: " + certificate.Text().StdString() +
                              ", removing it"));

  // Certificate 6 belongs to mailbox 4, so that row goes and its computer is queued, with
  // verifying on. The certificate need not be on disk, nor the computer registered.
  state->RecoverFromCorruption({}, {6});
  EXPECT_FALSE(database.HasMailbox(4));
  EXPECT_THAT(state->QueueForTest().computers, ElementsAre(4));
  EXPECT_TRUE(state->QueueForTest().verifyFiles);
}

TEST_F(MailboxStateTest, TheTasksAreRegisteredInOrderWithTheirSettings) {
  Make();
  FakeClock clock;
  std::vector<std::string> read;
  std::uint32_t cleanupMinutes = 60;
  // The scheduler gets its settings from this function, which notes each one with its default. The
  // large value for the others keeps them from coming due before the two clean-ups run.
  TaskScheduler scheduler(clock, [&](UText<UTF8> application, UText<UTF8> module,
                                     UText<UTF8> variable, std::uint32_t defaultUnits) {
    read.push_back(application.StdString() + "/" + module.StdString() + "/" +
                   variable.StdString() + " " + std::to_string(defaultUnits));
    return variable == UText<UTF8>("CleanupIntervalMinutes") ? cleanupMinutes : 100000u;
  });
  // Changed after the scheduler is built and before the tasks are registered, so the waits below
  // show that the interval is read at registration.
  cleanupMinutes = 5;
  state->RegisterTasks(scheduler);
  EXPECT_THAT(read, ElementsAre("VYDGather/Mirror/SiteVersionPollingPeriod 30",
                                "VYDRelay/Mailbox/ActionCheckFileExistenceMinutes 2",
                                "VYDRelay/Mailbox/CleanupIntervalMinutes 60"));
  EXPECT_EQ(scheduler.ThreadCountForTest(), 0u);
  scheduler.Start();
  EXPECT_EQ(scheduler.ThreadCountForTest(), 2u);  // "ProcessMailboxQueue" and "PeriodicTasks"
  for (int run = 1; run <= 2; ++run) {
    // With an interval of 5 minutes the runs fall due 300 s and 600 s after the clock's start; the
    // waiting thread must be seen before the clock is moved on.
    ASSERT_EQ(clock.WaitUntilWaiting(), FakeClock::kDefaultMonotonicMicroseconds + run * 5 * 60 * kMicrosecondsPerSecond);
    clock.RunNext();
    // The clean-up runs on the scheduler's thread, so its last line is waited for, and the log is
    // then cleared so the second round cannot match the first one's line.
    ASSERT_TRUE(log.WaitForLineContaining("cleanup complete"));
    log.Clear();
  }
  scheduler.Stop();
}

TEST_F(MailboxStateTest, ReCreationQueuesWhatTheDatabaseNames) {
  struct Recreating : RelayMailboxDatabase {
    using RelayMailboxDatabase::RelayMailboxDatabase;
    // Names computer 7 whatever it is asked, so the test does not depend on how the real query
    // chooses.
    std::vector<std::uint64_t> GetMailboxesToRecreate(std::uint64_t) override { return {7}; }
  } recreating(scratch.Location("other"), room);
  MailboxState other(folder, recreating, registrations, notifications, requester, room, bodyLimit);
  other.RecreateMailboxActions();
  EXPECT_THAT(other.QueueForTest().computers, ElementsAre(7));

  Make();
  // The fixture's own database holds no mailbox, so after the queue is emptied, re-creation must
  // add nothing to it.
  state->GatherFromParent(never);
  state->RecreateMailboxActions();
  EXPECT_THAT(state->QueueForTest().computers, IsEmpty());
}

TEST_F(MailboxStateTest, TheDirectoryListIsASignedMessageTheTestRootAccepts) {
  StoreSignedMailbox(42, {1, 2});
  Make();
  std::string message;
  StringReceiver output(message);
  // Both calls share one output, so anything written before this failure would stand in front of
  // the message checked below.
  EXPECT_THROW(state->WriteMailboxDirList(output, 43, "UTF-8"), NoSuchMailbox);

  state->WriteMailboxDirList(output, 42, "UTF-8");
  EXPECT_THAT(message, HasSubstr("\r\nSource-versions: 1,2\r\n"));
  // The message carries the signer alone; its issuers come from the policy.
  AcceptEveryChainPolicy policy({TestPKI::Instance().Root().certificate.Get(),
                                 TestPKI::Instance().Registrar().certificate.Get(),
                                 TestPKI::Instance().Site().certificate.Get()});
  EXPECT_EQ(OutcomeForTest(message, policy), "accepted");

  std::string changed = message;
  // Both texts are 20 characters long, so nothing moves in the message and the changed digit alone
  // breaks the signature.
  changed.replace(changed.find("Source-versions: 1,2"), 20, "Source-versions: 1,3");
  EXPECT_NE(OutcomeForTest(changed, policy), "accepted");
}

}  // namespace
