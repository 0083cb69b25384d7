/*
 * Tests where a relay sends outgoing notifications for the computers in its registration list. A
 * message can leave as a datagram to a computer registered directly here, as a JSON record queued
 * for a child relay or the proxy agent, or as both. The fixture registers a small tree, builds the
 * queue over it and replaces the datagram sender with a recorder. A test calls the queue and reads
 * the results through Datagrams() and Waiting(), making a new queue where old records would
 * disturb the next step. The last test builds its own queue and receives a real datagram.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/Errors.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/Notification/RelayNotificationJSON.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/LoopbackReceivers.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr char kSite1[] = "http://root.test:52311/sites/site1";
constexpr char kGatherURL[] = "http://root.test:52311/sites/actionsite";

ClientMessage Message(std::int32_t command) {
  ClientMessage message;
  message.command = command;
  return message;
}

ClientMessage WakeOnLAN(bool withPayload) {
  ClientMessage message = Message(ClientCommand::kWakeOnLanForward);
  message.subnet.emplace(UText<UTF8>("10.1.0.0/16"));
  if (withPayload) {
    message.payload.emplace(UText<UTF8>("AAECAwQF"));
  }
  return message;
}

// IDs count up from 100, so a path never holds the relay's own ID 1 and can be refused for its
// length alone: 32 gives 100 to 131.
RelayPath PathOf(std::size_t length) {
  RelayPath path;
  for (std::size_t i = 0; i < length; ++i) {
    path.push_back(100 + i);
  }
  return path;
}

// The relay (own ComputerID 1, registered at 127.0.0.1) and the computers below it:
//   10 at 10.0.0.10, a client of its own;
//   20 at 10.0.0.20, a child relay, with the client 21 and the wake-on-LAN forwarder 22 below it;
//   30, a proxy device, reached through the proxy agent;
//   40 at 10.1.0.40, a client that forwards wake-on-LAN for 10.1.0.0/16.
// The client notifier's datagrams are recorded, not sent; the relay queue's records are looked at
// where they wait.
class OutgoingNotificationQueueTest : public ::testing::Test {
 protected:
  // The database must be prepared before the list opens it, and the list must exist before a
  // computer registers or the queue is built over it.
  OutgoingNotificationQueueTest() {
    EXPECT_TRUE(WriteConfigurationNumber(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                         "ComputerId", 1));
    // The fixture's clock is never moved, so messages must be due at once for Datagrams() to see
    // them.
    SetRegisterSetting("BatchDelay", "0");
    PrepareRegistrationDatabase(scratch_.Location("registrationlist.db"));
    list_ = std::make_unique<RelayRegistrationList>(scratch_.Location("registrationlist.db"),
                                                    kMicrosecondsPerDay, AmpleVolumeRoom());
    Register(1, "127.0.0.1");
    Register(10, "10.0.0.10");
    Register(20, "10.0.0.20", 0, [](RegistrationRequest& r) {
      r.isRelay = true;
      r.relayVersion = Version(UText<UTF8>("9.7"));
    });
    Register(21, "10.0.0.21", 20);
    Register(22, "10.1.0.22", 20, Forwarder);
    Register(30, "10.0.0.30", 0, [](RegistrationRequest& r) { r.requiresProxy = true; });
    Register(40, "10.1.0.40", 0, Forwarder);
    MakeQueue();
  }

  static void SetRegisterSetting(const char* variable, const std::string& value) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                         variable, value));
  }
  static void SetMode(const char* broadcastPings) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDGather", "Download", "BroadcastPings",
                                         broadcastPings));
  }
  static void AllowExpensiveBroadcast(const char* value) {
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Notify",
                                         "AllowExpensiveBroadcast", value));
  }
  static void Forwarder(RegistrationRequest& request) {
    WakeOnLANAdapterInfo adapter;
    adapter.subnet = IPSubnet(UText<UTF8>("10.1.0.0/16"));
    adapter.isForwarder = true;
    SetAdapter(request, adapter);
  }
  // A parentID of 0 places the computer directly under this relay. The callback runs just before
  // registering, so it can override the fields set here.
  void Register(std::uint64_t computerID, const char* address, std::uint64_t parentID = 0,
                const std::function<void(RegistrationRequest&)>& more = {}) {
    RegistrationRequest request;
    request.computerID = computerID;
    request.parentID = parentID;
    if (more) {
      more(request);
    }
    list_->Register(request, IPAddress(UText<UTF8>(address)));
  }
  // Also the way to forget waiting records between the parts of a test. The old queue is destroyed
  // first; a plain assignment would build the new one while the old still worked over the same
  // list.
  void MakeQueue() {
    queue_.reset();
    queue_ = std::make_unique<OutgoingNotificationQueue>(
        *list_, settings_, requester_, masthead_,
        [this](const ClientMessage& message, const IPAddress& address, std::uint32_t,
               std::uint32_t) {
          std::string sent =
              IPAddress::Format(address).Text().StdString() + " " + std::to_string(message.command);
          for (const std::optional<std::uint32_t>& argument :
               {message.argument1, message.argument2}) {
            sent += argument.has_value() ? " " + std::to_string(*argument) : " -";
          }
          const std::lock_guard<std::mutex> hold(lock_);
          sent_.push_back(sent);
        },
        clock_);
  }

  // "{address} {command} {argument1} {argument2}" of each datagram the client notifier sends now,
  // in ComputerID order.
  std::vector<std::string> Datagrams() {
    queue_->ClientQueue().Run(stop_);
    const std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> sent;
    // Swapping leaves sent_ empty, so each call reports just what was sent since the last one.
    sent.swap(sent_);
    return sent;
  }
  // The JSON of each record waiting for a child relay ("2:{id}") or the proxy agent ("3:0").
  std::map<std::string, std::string> Waiting() {
    std::map<std::string, std::string> waiting;
    for (const auto& [route, record] : queue_->RelayQueue().WaitingForTest()) {
      waiting[std::to_string(route.kind) + ":" + std::to_string(route.computerID)] =
          RelayNotificationJSONText(record).Text().StdString();
    }
    return waiting;
  }

  // Members are destroyed from last to first: the queue goes before the list, settings, masthead
  // and requester it was given, and the list before the directory that holds its database.
  ScratchDirectory scratch_;
  FakeClock clock_;
  ClientRegisterSettings settings_;
  FakeActionSiteMasthead masthead_{kGatherURL};
  HTTPRequester requester_;
  std::unique_ptr<RelayRegistrationList> list_;
  std::unique_ptr<OutgoingNotificationQueue> queue_;
  Event stop_;
  std::mutex lock_;
  std::vector<std::string> sent_;
};

// Loops and overlong paths are cut; a destination is served where the list places it.
TEST_F(OutgoingNotificationQueueTest, ForwardCutsLoopsAndFollowsTheDestination) {
  const ClientMessage hash = MakeGatherHashMessage(kSite1, 5);
  // These three are dropped. The first two have the relay's own ID 1 in the path, so the message
  // has been here before, and a destination does not change that; the third has 33 entries where
  // 32 is the limit.
  queue_->Forward(std::nullopt, {5, 1}, hash);
  queue_->Forward(10, {1}, hash);
  queue_->Forward(std::nullopt, PathOf(33), hash);
  EXPECT_THAT(Datagrams(), IsEmpty());
  EXPECT_THAT(Waiting(), IsEmpty());

  queue_->Forward(10, {7}, hash);
  // A computer below a child relay gets no datagram from here: the record goes to relay 20 with
  // dest 21, and the own ID is added to the path, [7] becoming [7,1]. Computer 99 is not in the
  // list, so its message goes nowhere.
  queue_->Forward(21, {7}, Message(ClientCommand::kRegister));
  queue_->Forward(30, {}, Message(ClientCommand::kRegister));
  queue_->Forward(99, {}, Message(ClientCommand::kRegister));
  EXPECT_THAT(Datagrams(), ElementsAre("10.0.0.10 9 5 1327931284"));
  EXPECT_THAT(Waiting(),
              ElementsAre(Pair("2:20", R"({"forwarded":[{"command":7,"path":[7,1],"dest":21}]})"),
                          Pair("3:0", R"({"forwarded":[{"command":7,"path":[1],"dest":30}]})")));
}

TEST_F(OutgoingNotificationQueueTest, APathOf32IsForwardedAndBroadcastStartsOne) {
  // 32 is the longest path still taken. Adding the own ID makes it 33, so a child with the same
  // limit would drop it.
  queue_->Forward(std::nullopt, PathOf(32), Message(ClientCommand::kRegister));
  const std::map<std::string, std::string> forwarded = Waiting();
  ASSERT_EQ(forwarded.size(), 2u);
  std::string path33;
  for (std::size_t id = 100; id < 132; ++id) {
    path33 += std::to_string(id) + ",";
  }
  EXPECT_EQ(forwarded.at("2:20"), R"({"forwarded":[{"command":7,"path":[)" + path33 + "1]}]}");
  // Computers 1, 10 and 40 are directly below this relay. Relay 20 is served by its record and
  // gets no datagram, nor do 21 and 22 below it or the proxy device 30.
  EXPECT_THAT(Datagrams(), ElementsAre("127.0.0.1 7 - -", "10.0.0.10 7 - -", "10.1.0.40 7 - -"));

  MakeQueue();
  // Broadcast takes no path from the caller and starts one with the own ID, so the message would
  // be cut if it came back here.
  queue_->Broadcast(Message(ClientCommand::kGatherAction));
  EXPECT_THAT(Waiting(), ElementsAre(Pair("2:20", R"({"forwarded":[{"command":2,"path":[1]}]})"),
                                     Pair("3:0", R"({"forwarded":[{"command":2,"path":[1]}]})")));
}

// A forced refresh of everyone is expensive: without a destination it goes out only when the
// setting allows it; with one it always does.
TEST_F(OutgoingNotificationQueueTest, ForceRefreshOfEveryoneNeedsTheSetting) {
  for (const std::int32_t command :
       {ClientCommand::kForceRefresh, ClientCommand::kForceRefreshMV}) {
    SCOPED_TRACE(command);
    AllowExpensiveBroadcast("0");
    queue_->Forward(std::nullopt, {}, Message(command));
    EXPECT_THAT(Datagrams(), IsEmpty());
    EXPECT_THAT(Waiting(), IsEmpty());
    queue_->Forward(10, {}, Message(command));
    EXPECT_THAT(Datagrams(), ElementsAre("10.0.0.10 " + std::to_string(command) + " - -"));

    AllowExpensiveBroadcast("1");
    queue_->Forward(std::nullopt, {}, Message(command));
    // The datagrams go to 1, 10 and 40, the records to relay 20 and the proxy agent. The new queue
    // below drops those records, or the second command would start with Waiting() not empty.
    EXPECT_EQ(Datagrams().size(), 3u);
    EXPECT_EQ(Waiting().size(), 2u);
    MakeQueue();
  }
}

// A wake-on-LAN forward reaches only the forwarders of its subnet, here one directly and one
// below the child relay, and nobody without its subnet and payload.
TEST_F(OutgoingNotificationQueueTest, WakeOnLANGoesToTheForwardersOfItsSubnet) {
  queue_->Forward(std::nullopt, {}, WakeOnLAN(false));
  ClientMessage noSubnet = WakeOnLAN(true);
  noSubnet.subnet.reset();
  queue_->Forward(std::nullopt, {}, noSubnet);
  EXPECT_THAT(Datagrams(), IsEmpty());
  EXPECT_THAT(Waiting(), IsEmpty());

  queue_->Forward(std::nullopt, {}, WakeOnLAN(true));
  // Of the directly registered computers just 40 is a forwarder. Relay 20 gets a record because of
  // 22 below it, and the proxy agent gets none since 30 is no forwarder.
  EXPECT_THAT(Datagrams(), ElementsAre("10.1.0.40 20 - -"));
  EXPECT_THAT(Waiting(), ElementsAre(Pair("2:20", R"({"forwarded":[{"command":20,)"
                                                  R"("subnet":"10.1.0.0\u002f16",)"
                                                  R"("payload":"AAECAwQF","path":[1]}]})")));
}

// Site and download announcements by mode: 0 the own computer alone, 2 downloads to the own
// computer alone, any other value (7 here) as 1.
TEST_F(OutgoingNotificationQueueTest, TheModeDecidesWhoHearsOfSitesAndDownloads) {
  const std::vector<std::string> own = {"127.0.0.1"};
  const std::vector<std::string> everyone = {"127.0.0.1", "10.0.0.10", "10.1.0.40"};
  struct Case {
    const char* mode;
    std::vector<std::string> sites;
    std::vector<std::string> downloads;
  };
  const Case cases[] = {
      {"0", own, own}, {"1", everyone, everyone}, {"2", everyone, own}, {"7", everyone, everyone}};
  const auto addresses = [](const std::vector<std::string>& datagrams) {
    std::vector<std::string> sentTo;
    for (const std::string& datagram : datagrams) {
      sentTo.push_back(datagram.substr(0, datagram.find(' ')));
    }
    return sentTo;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetMode(c.mode);
    MakeQueue();
    queue_->NotifySiteVersion(kSite1, 5);
    queue_->NotifySiteManyVersion("http://root.test:52311/sites/CustomSite_A", ManyVersion{3});
    queue_->NotifyActionSiteVersion(ManyVersion{1, 2});
    // A computer may get several datagrams for the three announcements. They come in ComputerID
    // order, so equal addresses are neighbours and std::unique, which drops adjacent duplicates
    // only, leaves each address once.
    std::vector<std::string> sites = addresses(Datagrams());
    sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
    EXPECT_EQ(sites, c.sites);
    EXPECT_EQ(Waiting().size(), c.sites.size() == 1 ? 0u : 2u);

    // The site records still wait in the old queue: in mode 2 they would be counted as two records
    // where downloads must leave none.
    MakeQueue();
    queue_->NotifyDownloadAvailable(17);
    queue_->NotifyDynamicDownload(
        HashValueFromHexAndName("a9993e364706816aba3e25717850c26c9cd0d89d", "sha1"));
    std::vector<std::string> downloads = addresses(Datagrams());
    downloads.erase(std::unique(downloads.begin(), downloads.end()), downloads.end());
    EXPECT_EQ(downloads, c.downloads);
    EXPECT_EQ(Waiting().size(), c.downloads.size() == 1 ? 0u : 2u);
  }

  SetMode("1");
  MakeQueue();
  queue_->NotifySiteVersion(kSite1, 5);
  queue_->NotifyDownloadAvailable(17);
  EXPECT_EQ(Waiting().at("2:20"),
            R"({"externalSites":[{"url":"http:\u002f\u002froot.test:52311\u002fsites\u002fsite1",)"
            R"("version":5}],"indexedDownloads":[17]})");
}

// Mailboxes go where the list places each computer; mode 0 tells only the relay's own computer of
// its own mailbox.
TEST_F(OutgoingNotificationQueueTest, MailboxesFollowTheirComputers) {
  // One item for each way out: 1 is the relay's own computer, 10 a direct client, 21 sits below
  // relay 20 and 30 behind the proxy agent.
  const std::vector<MailboxVersionItem> items = {
      {1, ManyVersion{1, 2}}, {10, ManyVersion{3}}, {21, ManyVersion{4}}, {30, ManyVersion{5}}};
  // The second argument is computed from the computer, version and gather URL, so the URL here
  // must be the one masthead_ was given.
  const std::string ownMailbox =
      "127.0.0.1 16 1900064949 " +
      std::to_string(MakeMailboxMessage(1, {1, 2}, kGatherURL).argument2.value());
  queue_->NotifyMailboxes(items);
  const std::vector<std::string> datagrams = Datagrams();
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0], ownMailbox);
  EXPECT_THAT(datagrams[1], ::testing::StartsWith("10.0.0.10 16 "));
  EXPECT_THAT(Waiting(),
              ElementsAre(Pair("2:20", R"({"mailboxes":[{"computer":21,"version":"4"}]})"),
                          Pair("3:0", R"({"mailboxes":[{"computer":30,"version":"5"}]})")));

  SetMode("0");
  MakeQueue();
  queue_->NotifyMailboxes({items[0], items[1], items[2]});
  EXPECT_THAT(Datagrams(), ElementsAre(ownMailbox));
  EXPECT_THAT(Waiting(), IsEmpty());
}

// A query goes to its targets where the list places them, to everyone without targets, and is
// refused in mode 0.
TEST_F(OutgoingNotificationQueueTest, QueriesGoToTheirTargets) {
  // The queue already exists, so these registrations also show that it sees computers added to the
  // list later.
  Register(100, "10.0.0.100");
  Register(202, "10.0.0.202", 20);
  LogManagerRecording log{kDebugChannel};
  FastQuery query;
  query.queryId = 9;
  query.operatorId = 2;
  query.queryBody = "q";
  // 202 is named twice, yet relay 20 gets one record. The targets are passed on unchanged, with
  // the duplicate and with 100, which is not below relay 20.
  query.targetIds = std::vector<std::uint32_t>{100, 202, 202};
  queue_->DispatchQuery(query);
  EXPECT_THAT(Datagrams(), ElementsAre("10.0.0.100 23 9 2"));
  EXPECT_THAT(Waiting(),
              ElementsAre(Pair("2:20", R"({"queries":[{"queryId":9,"operatorId":2,)"
                                       R"("targetIds":[100,202,202],"queryBody":"q"}]})")));
  EXPECT_THAT(log.Messages(), ElementsAre("Dispatching New Query. ID = 9"));

  MakeQueue();
  // The optional still holds a vector, now empty, and that means everyone: 1, 10, 40 and the new
  // 100 by datagram, relay 20 and the proxy agent by record.
  query.targetIds->clear();
  queue_->DispatchQuery(query);
  EXPECT_EQ(Datagrams().size(), 4u);
  EXPECT_EQ(Waiting().size(), 2u);

  // No new queue is made, so the refusal shows that the mode is looked up at dispatch.
  SetMode("0");
  try {
    queue_->DispatchQuery(query);
    ADD_FAILURE() << "a query in mode 0";
  } catch (const BroadcastPingsDisabled& refused) {
    EXPECT_EQ(refused.Message(),
              UText<UTF8>("Queries cannot be issued because Broadcast Pings are disabled"));
  }
}

// Once the server listens, the relay's own client gets one "Register" datagram on its port.
TEST_F(OutgoingNotificationQueueTest, TheOwnClientIsToldToRegister) {
  const StartedSocketSystem started;
  LoopbackReceivers receiver({"127.0.0.1"});
  SetRegisterSetting("UDPMessagePort", std::to_string(receiver.Port()));
  FakeActionSiteMasthead noMasthead;
  // Given neither the recorder nor the fake clock, this queue really sends. The port setting has
  // to be written before that, and the port is known only once the receiver exists.
  OutgoingNotificationQueue queue(*list_, settings_, requester_, noMasthead);
  queue.NotifyOwnClientRegister();
  queue.ClientQueue().Run(stop_);
  const std::vector<LoopbackReceivers::Datagram> datagrams = receiver.ReadUntilMarker(0);
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0].bytes.size(), 21u);
  EXPECT_EQ(datagrams[0].bytes.substr(0, 5), "VYD10");
  // Bytes 9 to 12 hold the command as a big-endian number, 7 for register. The explicit length is
  // needed because the literal starts with a zero byte and would otherwise make an empty string.
  EXPECT_EQ(datagrams[0].bytes.substr(9, 4), std::string("\0\0\0\x07", 4));
}

}  // namespace
