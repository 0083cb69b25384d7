// The notifier over real sockets at the rate its settings allow: many clients on loopback, each
// with its own receiver on the one UDP message port.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientNotificationQueue.h"
#include "Relay/Notification/UDPMessageSocket.h"
#include "Relay/Notification/tests/NotificationTestSupport.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"
#include "tests/fakes/Relay/LoopbackReceivers.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// A failed ASSERT_TRUE returns from this helper only; the test that called it is marked failed but
// runs on.
void Store(const char* variable, const std::string& value) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       variable, value));
}

TEST(ClientNotifierLoadTest, EveryClientGetsOneDatagramInOrderWithPausesBetweenBatches) {
  // Chosen to fill two batches of 101 and leave a part batch of 48, so that the pause after an
  // incomplete batch is covered too.
  constexpr std::size_t kClients = 250;
  const ScratchDirectory scratch;
  const StartedSocketSystem started;
  // Must come before the receivers are made, since each holds a socket open; the extra 256 leaves
  // room for the process's other files.
  const OpenFileLimit limit(kClients + 256);
  ASSERT_TRUE(limit.IsRaised());
  const std::vector<std::string> addresses = LoopbackAddresses(kClients);
  LoopbackReceivers receivers(addresses);
  FakeRegistrationList list;
  std::vector<std::uint64_t> computerIDs = list.PutEach(5000, addresses);
  // The port is known only once the receivers exist, and it is stored before the queue is built so
  // that the sends reach them.
  Store("UDPMessagePort", std::to_string(receivers.Port()));
  // Shows up below as a delay of 100'000, a thousand times the stored number.
  Store("BatchDelay", "100");

  std::mutex lock;
  std::vector<std::string> sentTo;
  std::vector<std::int64_t> pauses;
  const ClientRegisterSettings settings;
  FakeActionSiteMasthead masthead;
  ClientNotificationQueue queue(
      list, settings, masthead,
      [&](const ClientMessage& message, const IPAddress& address, std::uint32_t port,
          std::uint32_t repetitions) {
        {
          // Held for the record alone and released before the real send, as in the wait callback
          // below.
          const std::lock_guard<std::mutex> hold(lock);
          sentTo.push_back(IPAddress::Format(address).Text().StdString());
        }
        SendClientMessage(message, address, port, repetitions);
      },
      [&](const Event& stop, std::int64_t delay) {
        {
          const std::lock_guard<std::mutex> hold(lock);
          pauses.push_back(delay);
        }
        // Really waits, so the datagrams leave at the pace the settings ask for.
        ClientNotificationQueue::WaitOnStopEvent(stop, delay);
      });
  // The IDs go in backwards while the sends are expected in address order, which proves that the
  // queue sets the order itself.
  std::reverse(computerIDs.begin(), computerIDs.end());
  queue.AddForAll(computerIDs, Message(ClientCommand::kDownloadAvailable, 7));
  Event stop;
  // Nothing sets the stop event, so Run has to return by itself once all is sent.
  queue.Run(stop);

  // After the 101st and the 202nd datagram, and once more at the end.
  EXPECT_EQ(pauses, std::vector<std::int64_t>(3, 100'000));
  EXPECT_EQ(sentTo, addresses);
  for (std::size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(addresses[i]);
    const std::vector<LoopbackReceivers::Datagram> datagrams = receivers.ReadUntilMarker(i);
    // Stops the test on a lost or repeated datagram, before the first one is read below.
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].bytes.substr(0, 5), "VYD10");
  }
}

}  // namespace
