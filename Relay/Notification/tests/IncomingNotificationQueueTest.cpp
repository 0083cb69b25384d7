#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>

#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/IncomingNotificationQueue.h"
#include "Relay/Notification/tests/NotificationTestSupport.h"

namespace {

RelayNotification SiteNews(const char* url, std::uint32_t version, std::uint32_t download) {
  RelayNotification news;
  news.localSites.emplace(CopiedUString<UTF8>(url), ManyVersion{version});
  news.indexedDownloads.insert(download);
  return news;
}

ClientNotification Refresh(std::optional<std::uint64_t> dest, std::uint32_t argument) {
  ClientNotification notification(Message(ClientCommand::kForceRefresh, argument));
  notification.dest = dest;
  return notification;
}

// Additions between two takes become one record: a later site version wins, even when lower, and
// the sets are united; the take empties the queue and clears its event.
TEST(IncomingNotificationQueueTest, AdditionsMergeUntilTheTakeWhichClearsTheEvent) {
  IncomingNotificationQueue queue;
  EXPECT_FALSE(queue.PendingEvent().Wait(0));
  EXPECT_EQ(queue.TakePending(), nullptr);

  queue.AddRelayNotification(SiteNews("http://a.test/site", 5, 1));
  EXPECT_TRUE(queue.PendingEvent().Wait(0));
  queue.AddRelayNotification(SiteNews("http://a.test/site", 3, 2));
  queue.AddClientNotification(Refresh(500, 1));
  queue.AddClientNotification(Refresh(500, 1));
  queue.AddClientNotification(Refresh(std::nullopt, 1));

  const std::unique_ptr<RelayNotification> taken = queue.TakePending();
  ASSERT_NE(taken, nullptr);
  EXPECT_FALSE(queue.PendingEvent().Wait(0));
  ASSERT_EQ(taken->localSites.size(), 1u);
  EXPECT_EQ(taken->localSites.begin()->second, (ManyVersion{3}));
  EXPECT_EQ(taken->indexedDownloads, (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(taken->forwarded.size(), 2u);
  EXPECT_EQ(queue.TakePending(), nullptr);
}

// A consumer that takes whenever the event is set, racing a producer, misses nothing: each
// addition lands in a taken record or leaves the event set for the next take.
TEST(IncomingNotificationQueueTest, NoAdditionIsLostBetweenTakes) {
  constexpr std::uint32_t kAdditions = 2000;
  IncomingNotificationQueue queue;
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kAdditions; ++i) {
      queue.AddClientNotification(ClientNotification(Message(ClientCommand::kRegister, i)));
    }
  });
  std::set<std::uint32_t> seen;
  while (seen.size() < kAdditions) {
    ASSERT_TRUE(queue.PendingEvent().Wait(10'000'000)) << seen.size() << " seen";
    if (const std::unique_ptr<RelayNotification> taken = queue.TakePending()) {
      for (const ClientNotification& notification : taken->forwarded) {
        seen.insert(*notification.message.argument1);
      }
    }
  }
  producer.join();
  EXPECT_FALSE(queue.PendingEvent().Wait(0));
  EXPECT_EQ(queue.TakePending(), nullptr);
}

}  // namespace
