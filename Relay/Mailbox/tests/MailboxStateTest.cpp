#include "Relay/Mailbox/MailboxState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxStorage.h"
#include "Relay/Mailbox/tests/MailboxTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScopedClock.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<std::string> Targets(const std::vector<MailboxVersionItem>& items) {
  std::vector<std::string> texts;
  for (const MailboxVersionItem& item : items) {
    texts.push_back(std::to_string(item.computerID) + ":" +
                    FormatManyVersion(item.version).Text().StdString());
  }
  return texts;
}

std::vector<std::uint64_t> Answered(const MailboxResponse& response) {
  std::vector<std::uint64_t> ids;
  for (const MailboxRecord& mailbox : response.mailboxes) {
    ids.push_back(mailbox.computerID);
  }
  return ids;
}

struct MailboxStateTest : ::testing::Test, MailboxStateFixture {
  LogRecorder log{kDebugChannel, kCriticalChannel};

  // Stores mailboxes of the given versions under the test epoch.
  void Store(const std::vector<MailboxRecord>& mailboxes) {
    MailboxResponse response(kMailboxEpoch);
    response.mailboxes = mailboxes;
    database.CommitMailboxes(response);
  }
};

TEST_F(MailboxStateTest, ConstructionQueuesEveryCurrentRegistration) {
  registrations.Put(5, "10.0.0.5");
  registrations.Put(6, "10.0.0.6", false);
  registrations.Put(3, "10.0.0.3");
  Make();
  EXPECT_THAT(state->QueueForTest().computers, ElementsAre(3, 5));
  EXPECT_TRUE(state->QueueEvent().Wait(0));
}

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
  MailboxResponse withoutEpoch;
  withoutEpoch.mailboxes = {MailboxOf(9, {1, 2})};
  database.CommitMailboxes(withoutEpoch);
  request.actionSiteEpoch = kMailboxEpoch;
  EXPECT_THAT(Answered(state->ProcessRequest(request)), ElementsAre(9));
}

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

}  // namespace
