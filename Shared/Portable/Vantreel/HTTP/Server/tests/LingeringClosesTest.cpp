#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/LingeringCloses.h"
#include "Shared/Portable/Vantreel/Platform/SocketSelectSet.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

// A connected pair: the server's end, whose sending side is shut down as a lingering close's is,
// and the client's.
struct Pair {
  HandleHolder server;
  HandleHolder client;
};
Pair Connected() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  ::shutdown(ends[0], SHUT_WR);
  return Pair{HandleHolder(ends[0]), HandleHolder(ends[1])};
}

// The client's end sees the server's socket closed: a send fails.
bool IsClosed(const HandleHolder& client) {
  const char byte = 'x';
  return ::send(client.Get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE;
}

ClientAddressKey Key(const char* address) { return ClientAddressKey::Of(IPAddress(address)); }

// One pass of the pump over the lingering closes at `now`.
void Pass(LingeringCloses& closes, std::int64_t now) {
  SocketSelectSet sets;
  closes.AddSockets(sets);
  sets.Select(0);
  closes.Service(sets, now);
}

// A lingering close reads and drops what its client sends, and ends when the client closes its
// side, when kLingerTime passed, or once kMostBytes came: a client that never stops sending does
// not hold it longer.
TEST(LingeringClosesTest, EndsWhenTheClientClosesOrAtItsTimeOrBytes) {
  LingeringCloses closes;
  EXPECT_EQ(closes.NextDeadline(), Clock::kNoDeadline);
  Pair closing = Connected();
  Pair waiting = Connected();
  Pair sending = Connected();
  const ClientAddressKey client = Key("192.0.2.1");
  closes.Add(std::move(closing.server), client, 1000);
  closes.Add(std::move(waiting.server), client, 2000);
  closes.Add(std::move(sending.server), client, 3000);
  closes.Add(HandleHolder(), client, 4000);
  EXPECT_EQ(closes.Count(), 3u);
  EXPECT_EQ(closes.NextDeadline(), 1000 + LingeringCloses::kLingerTime);

  const std::string block(16 * 1024, 'b');
  ASSERT_EQ(::send(closing.client.Get(), block.data(), block.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(block.size()));
  closing.client.Reset();
  std::uint64_t sent = 0;
  // The sender goes on while its close reads; a few passes drain what each send left.
  for (int pass = 0; pass < 1000 && !IsClosed(sending.client); ++pass) {
    const ssize_t count =
        ::send(sending.client.Get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    sent += count > 0 ? static_cast<std::uint64_t>(count) : 0;
    Pass(closes, 5000);
  }
  EXPECT_TRUE(IsClosed(sending.client));
  EXPECT_GE(sent, LingeringCloses::kMostBytes);
  EXPECT_EQ(closes.Count(), 1u);
  EXPECT_FALSE(IsClosed(waiting.client));

  Pass(closes, 2000 + LingeringCloses::kLingerTime - 1);
  EXPECT_EQ(closes.Count(), 1u);
  Pass(closes, 2000 + LingeringCloses::kLingerTime);
  EXPECT_EQ(closes.Count(), 0u);
  EXPECT_TRUE(IsClosed(waiting.client));
}

// At most kMostConnections linger, shared by network: one more (none silent) ends the oldest of the
// network that would still hold strictly more than the newcomer's, else the newcomer's own
// address's oldest. So a churn of one address never ends the lingering close of another, older
// than all of its own.
TEST(LingeringClosesTest, OneBeyondTheMostEndsTheOldestOfWhoHoldsMost) {
  LingeringCloses closes;
  std::vector<HandleHolder> honest;
  std::vector<HandleHolder> churn;
  const auto add = [&](std::vector<HandleHolder>& clients, const char* from) {
    Pair pair = Connected();
    closes.Add(std::move(pair.server), Key(from), 0);
    clients.push_back(std::move(pair.client));
  };
  add(honest, "198.51.100.7");
  for (std::size_t i = 1; i < LingeringCloses::kMostConnections; ++i) {
    add(churn, "192.0.2.1");
  }
  // The churner's next ends its own oldest, not the honest one, the oldest of all.
  add(churn, "192.0.2.1");
  EXPECT_EQ(closes.Count(), LingeringCloses::kMostConnections);
  EXPECT_FALSE(IsClosed(honest[0]));
  EXPECT_TRUE(IsClosed(churn[0]));
  EXPECT_FALSE(IsClosed(churn[1]));
  // Another network's newcomer ends the churner's oldest, and so does another address of the
  // churner's /24, which holds less within it.
  add(honest, "203.0.113.9");
  EXPECT_TRUE(IsClosed(churn[1]));
  add(churn, "192.0.2.2");
  EXPECT_TRUE(IsClosed(churn[2]));
  EXPECT_FALSE(IsClosed(churn[3]));
  EXPECT_FALSE(IsClosed(honest[0]));
  EXPECT_FALSE(IsClosed(honest[1]));
  EXPECT_EQ(closes.Count(), LingeringCloses::kMostConnections);
}

// A lingering close whose client has sent nothing for kQuietAfter gives way to a newcomer of any
// network, the one silent longest first, where the ledger would take none (every network holds
// one); a client that goes on sending keeps its own, though it began first. Before any is quiet
// for that long, the newcomer is closed at once.
TEST(LingeringClosesTest, ASilentLingeringCloseGivesWayToAnyNewcomer) {
  LingeringCloses closes;
  std::vector<HandleHolder> clients;
  for (std::size_t i = 0; i < LingeringCloses::kMostConnections; ++i) {
    Pair pair = Connected();
    const std::string from = "10.0." + std::to_string(i) + ".1";
    closes.Add(std::move(pair.server), Key(from.c_str()), 0);
    clients.push_back(std::move(pair.client));
  }
  const auto newcomer = [&](const char* from, std::int64_t now) {
    Pair pair = Connected();
    closes.Add(std::move(pair.server), Key(from), now);
    return std::move(pair.client);
  };
  const HandleHolder early = newcomer("10.1.0.1", LingeringCloses::kQuietAfter - 1);
  EXPECT_TRUE(IsClosed(early));
  EXPECT_EQ(closes.Count(), LingeringCloses::kMostConnections);
  // The first client goes on sending; the others fell silent.
  const std::string block(1024, 's');
  ASSERT_EQ(::send(clients[0].Get(), block.data(), block.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(block.size()));
  Pass(closes, LingeringCloses::kQuietAfter - 1);
  const HandleHolder late = newcomer("10.1.0.2", LingeringCloses::kQuietAfter);
  EXPECT_FALSE(IsClosed(late));
  EXPECT_FALSE(IsClosed(clients[0]));
  EXPECT_TRUE(IsClosed(clients[1]));
  EXPECT_FALSE(IsClosed(clients[2]));
  EXPECT_EQ(closes.Count(), LingeringCloses::kMostConnections);
}

// A lingering close that ended, whichever way, counts for its network no more: after a network's
// 128 ended, its next early answer lingers in the place of the oldest of a network that fills the
// table since, and so does a newcomer of a third network.
TEST(LingeringClosesTest, AnEndedLingeringCloseGivesItsPlaceBack) {
  LingeringCloses closes;
  const auto fill = [&](const char* from, std::size_t count, std::int64_t now) {
    std::vector<HandleHolder> clients;
    for (std::size_t i = 0; i < count; ++i) {
      Pair pair = Connected();
      closes.Add(std::move(pair.server), Key(from), now);
      clients.push_back(std::move(pair.client));
    }
    return clients;
  };
  std::vector<HandleHolder> closed = fill("192.0.2.1", LingeringCloses::kMostConnections, 0);
  // Half close, half reach their time.
  for (std::size_t i = 0; i < closed.size() / 2; ++i) {
    closed[i].Reset();
  }
  Pass(closes, 1);
  ASSERT_EQ(closes.Count(), LingeringCloses::kMostConnections / 2);
  Pass(closes, LingeringCloses::kLingerTime);
  ASSERT_EQ(closes.Count(), 0u);

  std::vector<HandleHolder> filler =
      fill("198.51.100.1", LingeringCloses::kMostConnections, LingeringCloses::kLingerTime);
  std::vector<HandleHolder> again = fill("192.0.2.1", 1, LingeringCloses::kLingerTime);
  std::vector<HandleHolder> third = fill("203.0.113.1", 1, LingeringCloses::kLingerTime);
  EXPECT_EQ(closes.Count(), LingeringCloses::kMostConnections);
  EXPECT_FALSE(IsClosed(again[0]));
  EXPECT_FALSE(IsClosed(third[0]));
  EXPECT_TRUE(IsClosed(filler[0]));
  EXPECT_TRUE(IsClosed(filler[1]));
  EXPECT_FALSE(IsClosed(filler[2]));
}

}  // namespace
