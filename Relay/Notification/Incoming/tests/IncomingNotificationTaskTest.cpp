/*
 * Checks how ProcessRelayNotification spreads the news a relay received: what concerns the relay
 * reaches its owners as calls, and what concerns a computer below a child relay waits in the
 * outgoing queue for that child relay. The fixture writes owner calls and datagrams as lines of
 * one shared list, so a single match can check the calls and their order, and its helpers read the
 * queue's waiting records. Two tests call the function directly; the last goes through
 * IncomingNotificationQueue and a started TaskScheduler, which is why the list has a lock and a
 * condition variable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientMessage.h"
#include "Relay/Notification/Incoming/IncomingNotificationTask.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/Notification/RelayNotificationJSON.h"
#include "Relay/ReportUpload/FastQuery/FastQuery.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/Interfaces/FakeRelayComponents.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keys of the local and the external site in the first test; its expected lines take
// ComplementedCRC32 of these same texts, so the URLs need no server behind them.
constexpr char kSiteA[] = "http://root.test:52311/sites/a";
constexpr char kSiteB[] = "http://root.test:52311/sites/b";

// An argument left out stays an empty optional rather than 0, which is how a test builds a command
// that lacks its second argument. The destination comes last, so a command with only a destination
// passes std::nullopt twice before it.
ClientNotification Forwarded(std::int32_t command, std::optional<std::uint32_t> argument1 = {},
                             std::optional<std::uint32_t> argument2 = {},
                             std::optional<std::uint64_t> dest = {}) {
  ClientNotification notification;
  notification.dest = dest;
  notification.message.command = command;
  notification.message.argument1 = argument1;
  notification.message.argument2 = argument2;
  return notification;
}

// Only the ID differs between the queries made here, so the tests and the queryAdd fake tell them
// apart by that alone.
FastQuery Query(std::uint32_t id) {
  FastQuery query;
  query.queryId = id;
  query.operatorId = 2;
  query.queryBody = "q";
  return query;
}

// The relay (own ComputerID 1 at 127.0.0.1) with the child relay 200 at 10.0.0.200 and the client
// 202 below it. The owners' functions record each call as a line; the outgoing queue is real, its
// datagrams recorded and its records for child relays looked at where they wait.
class IncomingNotificationTaskTest : public ::testing::Test {
 protected:
  IncomingNotificationTaskTest() {
    // Stored before the list and the queue are made, so the relay's own ID is in place whenever
    // either of them reads it.
    EXPECT_TRUE(WriteConfigurationNumber(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                         "ComputerId", 1));
    PrepareRegistrationDatabase(scratch_.Location("registrationlist.db"));
    list_ = std::make_unique<RelayRegistrationList>(scratch_.Location("registrationlist.db"),
                                                    kMicrosecondsPerDay, AmpleVolumeRoom());
    // The parent is registered before the child that names it: 202 gives 200 as its parent, while
    // 1 and 200 give 0.
    Register(1, "127.0.0.1", 0, false);
    Register(200, "10.0.0.200", 0, true);
    Register(202, "10.0.0.202", 200, false);
    // Datagrams go into the same list as the owners' calls, so an exact match on that list fails
    // on a datagram sent by then, too.
    outgoing_ = std::make_unique<OutgoingNotificationQueue>(
        *list_, settings_, requester_, masthead_,
        [this](const ClientMessage& message, const IPAddress& address, std::uint32_t,
               std::uint32_t) {
          Note("datagram " + IPAddress::Format(address).Text().StdString() + " " +
               std::to_string(message.command));
        },
        clock_);
    components_.newActionSiteVersion = [this](std::uint32_t version, bool isCRC) {
      Note("action " + std::to_string(version) + " " + std::to_string(isCRC));
      return true;
    };
    components_.newSiteVersionByURLHash = [this](std::uint32_t version, std::uint32_t hash,
                                                 bool isCRC) {
      // std::to_string turns the flag into "1" or "0", so the last figure of a line tells a CRC
      // from a plain version number.
      Note("site " + std::to_string(version) + " " + std::to_string(hash) + " " +
           std::to_string(isCRC));
      return true;
    };
    components_.actionDownloadPing = [this](std::uint32_t actionID) {
      Note("download " + std::to_string(actionID));
      return true;
    };
    components_.dynamicDownloadPing = [this](std::uint32_t crc) {
      Note("dynamic " + std::to_string(crc));
      return true;
    };
    components_.mailboxNotification = [this](const std::vector<MailboxVersionItem>& items) {
      std::string line = "mailboxes";
      for (const MailboxVersionItem& item : items) {
        line += " " + std::to_string(item.computerID) + "=" + std::to_string(item.version[0]);
      }
      Note(line);
    };
    components_.queryAdd = [this](const FastQuery& query) {
      Note("query " + std::to_string(query.queryId));
      // False stands for a query the store holds already, so 8 must not be dispatched, while any
      // other ID counts as new.
      return query.queryId != 8;
    };
  }

  void Register(std::uint64_t computerID, const char* address, std::uint64_t parentID,
                bool isRelay) {
    RegistrationRequest request;
    request.computerID = computerID;
    request.parentID = parentID;
    request.isRelay = isRelay;
    if (isRelay) {
      request.relayVersion = Version(UText<UTF8>("9.7"));
    }
    list_->Register(request, IPAddress(UText<UTF8>(address)));
  }
  // The last test reaches this through the scheduler while its own thread waits or reads, so the
  // line is added under the lock and waiters are woken to count again.
  void Note(const std::string& line) {
    const std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(line);
    changed_.notify_all();
  }
  // Returns a copy, so the matchers work on a list that no later call can change.
  std::vector<std::string> Calls() {
    const std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  // Waits (10 s at most) for at least `count` calls.
  bool WaitForCalls(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is tested before the first sleep, so calls noted earlier count and no wake-up
    // is missed; the result is false when the time runs out with too few. The limit runs on real
    // time, not on clock_.
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return calls_.size() >= count; });
  }
  // The forwarded commands waiting for child relay 200.
  std::vector<std::int32_t> WaitingFor200() {
    std::vector<std::int32_t> commands;
    for (const auto& [route, record] : outgoing_->RelayQueue().WaitingForTest()) {
      if (route.kind == 2 && route.computerID == 200) {
        for (const ClientNotification& notification : record.forwarded) {
          commands.push_back(notification.message.command);
        }
      }
    }
    return commands;
  }
  // Looks at every route, not just that of 200. A query waiting on several routes gives one entry,
  // and the map sorts the entries by ID, so a test can match the whole result.
  std::map<std::uint32_t, bool> QueriesWaiting() {
    std::map<std::uint32_t, bool> queries;
    for (const auto& [route, record] : outgoing_->RelayQueue().WaitingForTest()) {
      for (const FastQuery& query : record.queries) {
        queries[query.queryId] = true;
      }
    }
    return queries;
  }

  ScratchDirectory scratch_;
  FakeClock clock_;
  ClientRegisterSettings settings_;
  FakeActionSiteMasthead masthead_{"http://root.test/sites/x"};
  HTTPRequester requester_;
  std::unique_ptr<RelayRegistrationList> list_;
  // Declared after the list, settings, requester, masthead and clock it is built from, so it is
  // destroyed before them.
  std::unique_ptr<OutgoingNotificationQueue> outgoing_;
  FakeRelayComponents components_;
  // One fake plays all four receivers, so functions set on components_ serve whichever receiver is
  // asked.
  RelayNewsReceivers receivers_{components_, components_, components_, components_};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// The relay's own news goes to its owners in order, with the CRCs clients key by; notifications
// that concern the relay are applied and not passed on (a "GatherHash" without its URL hash is
// ignored); a "Register" for a computer below a child relay waits for that child relay.
TEST_F(IncomingNotificationTaskTest, OwnNewsGoesToItsOwnersAndTheRestIsForwarded) {
  RelayNotification news;
  // A many-version is announced by its ManyVersionCRC with the flag 1, whereas the external site's
  // plain 12 below arrives unchanged with the flag 0.
  news.actionSite = ManyVersion{7, 1};
  news.localSites.emplace(CopiedUString<UTF8>(kSiteA), ManyVersion{3, 2});
  news.externalSites.emplace(CopiedUString<UTF8>(kSiteB), 12u);
  news.indexedDownloads = {17};
  // The text is 20 bytes long, the size of a SHA-1 digest; the owner is expected to get the CRC of
  // these raw bytes.
  news.dynamicDownloads.insert(OpenSSLHashValue("0123456789abcdefghij", "sha1"));
  news.mailboxes.emplace(500, ManyVersion{4});
  news.forwarded.insert(Forwarded(ClientCommand::kGatherAction, 7));
  news.forwarded.insert(Forwarded(ClientCommand::kGatherHash, 9));
  news.forwarded.insert(Forwarded(ClientCommand::kGatherHashMV, 9, 99));
  news.forwarded.insert(Forwarded(ClientCommand::kDownloadAvailable, 18));
  // Computer 202 sits below child relay 200, so this command is the one of the five that has to
  // wait for 200.
  news.forwarded.insert(Forwarded(ClientCommand::kRegister, std::nullopt, std::nullopt, 202));

  ProcessRelayNotification(news, *outgoing_, receivers_);
  const OpenSSLHashValue& digest = *news.dynamicDownloads.begin();
  // The last three lines come from the forwarded set and not in the order of insertion: "download
  // 18" precedes "site 9 99 1" although it was inserted after it. The command with only the
  // argument 9 leaves no line.
  EXPECT_THAT(
      Calls(),
      ElementsAre("action " + std::to_string(ManyVersionCRC(ManyVersion{7, 1})) + " 1",
                  "site " + std::to_string(ManyVersionCRC(ManyVersion{3, 2})) + " " +
                      std::to_string(ComplementedCRC32(kSiteA)) + " 1",
                  "site 12 " + std::to_string(ComplementedCRC32(kSiteB)) + " 0", "download 17",
                  "dynamic " + std::to_string(ComplementedCRC32(digest.Bytes())),
                  "mailboxes 500=4", "action 7 0", "download 18", "site 9 99 1"));
  // One entry shows that the gather and download commands, applied by the relay itself, were not
  // also queued for the child relay.
  EXPECT_THAT(WaitingFor200(), ElementsAre(ClientCommand::kRegister));
}

// A query the store knows already is not dispatched again; in "BroadcastPings" 0 a new one cannot
// be, and that failure, like an owner's, is logged while the rest of the news still passes.
TEST_F(IncomingNotificationTaskTest, AFailingPartIsLoggedAndTheRestGoesOn) {
  RelayNotification news;
  news.actionSite = ManyVersion{1};
  // The fake answers false for 8 and true for 9, so only 9 may be found waiting after the first
  // run.
  news.queries = {Query(8), Query(9)};
  news.forwarded.insert(Forwarded(ClientCommand::kRegister, std::nullopt, std::nullopt, 202));
  ProcessRelayNotification(news, *outgoing_, receivers_);
  EXPECT_THAT(QueriesWaiting(), ElementsAre(::testing::Pair(9u, true)));

  // Made after the first run, so it records the lines of the second run alone.
  LogRecorder log{kCriticalChannel};
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Download", "BroadcastPings",
                                       "0"));
  // The action site is still in the news from the first run, so the second run calls this
  // replacement and meets the exception before it comes to the query.
  components_.newActionSiteVersion = [](std::uint32_t, bool) -> bool {
    throw std::runtime_error("gather state broke");
  };
  news.queries = {Query(10)};
  news.forwarded = {Forwarded(ClientCommand::kResendReport, 30, 40, 202)};
  ProcessRelayNotification(news, *outgoing_, receivers_);
  EXPECT_THAT(log.Lines(),
              ElementsAre("critical: Error processing notification from parent: gather state broke",
                          "critical: Error processing notification from parent: Queries cannot be "
                          "issued because Broadcast Pings are disabled"));
  EXPECT_EQ(QueriesWaiting().count(10), 0u);
  // The "Register" of the first run was never taken from the queue, so it still waits beside the
  // command that the second run added after both failures.
  EXPECT_THAT(WaitingFor200(), ElementsAre(ClientCommand::kRegister, ClientCommand::kResendReport));
}

// The scheduler's task takes what the queue gathered whenever its event is set.
TEST_F(IncomingNotificationTaskTest, TheTaskRunsWhenNewsArrives) {
  // Declared before the scheduler, so it is destroyed after it and the task never outlives the
  // queue it reads.
  IncomingNotificationQueue queue;
  TaskScheduler scheduler(clock_);
  StartIncomingNotificationTask(scheduler, queue, *outgoing_, receivers_);
  scheduler.Start();
  RelayNotification news;
  news.indexedDownloads = {5};
  queue.AddRelayNotification(news);
  // Waiting here keeps the two additions apart: the first is taken before the second arrives, so
  // the second must set the event anew to be processed.
  ASSERT_TRUE(WaitForCalls(1));
  queue.AddClientNotification(Forwarded(ClientCommand::kDownloadAvailable, 6));
  ASSERT_TRUE(WaitForCalls(2));
  scheduler.Stop();
  EXPECT_THAT(Calls(), ElementsAre("download 5", "download 6"));
  // Null shows that the task took both additions and left no record behind.
  EXPECT_EQ(queue.TakePending(), nullptr);
}

}  // namespace
