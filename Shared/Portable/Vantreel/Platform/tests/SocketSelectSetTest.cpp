#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Platform/SocketSelectSet.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

std::int64_t Now() { return Clock::System().MonotonicMicroseconds(); }

// The load the server must carry: well over a thousand connections, descriptor numbers far above
// what select(2) could take, one wait that finds exactly the sockets with data, quickly.
TEST(SocketSelectSetTest, OneWaitOverManyDescriptorsFindsExactlyTheReadyOnes) {
  const OpenFileLimit limit(4096);
  if (!limit.IsRaised()) {
    GTEST_SKIP() << "the open-file limit cannot be raised to 4096 here";
  }
  const HandleHolder listener = ListenOnLoopback();
  std::vector<ConnectedPair> pairs;
  pairs.reserve(1100);
  for (int i = 0; i < 1100; ++i) {
    pairs.push_back(ConnectPair(listener.Get()));
  }
  int highest = 0;
  for (const ConnectedPair& pair : pairs) {
    highest = std::max({highest, pair.client.Get(), pair.server.Get()});
  }
  EXPECT_GT(highest, 2000);
  for (std::size_t i = 0; i < pairs.size(); i += 7) {
    ASSERT_EQ(::write(pairs[i].client.Get(), "x", 1), 1);
  }
  ASSERT_TRUE(WaitReadable(pairs[1099 / 7 * 7].server.Get(), 1'000'000));

  SocketSelectSet set;
  for (const ConnectedPair& pair : pairs) {
    for (const HandleHolder* end : {&pair.client, &pair.server}) {
      set.AddRead(end->Get());
      set.AddWrite(end->Get());
    }
  }
  // Ready sockets end the wait at once: long before its time-out, however loaded the machine.
  const std::int64_t start = Now();
  EXPECT_EQ(set.Select(10'000'000), 2200);
  EXPECT_LT(Now() - start, 5'000'000);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(set.IsReadable(pairs[i].server.Get()), i % 7 == 0);
    EXPECT_FALSE(set.IsReadable(pairs[i].client.Get()));
    EXPECT_TRUE(set.IsWritable(pairs[i].server.Get()));
    EXPECT_TRUE(set.IsWritable(pairs[i].client.Get()));
  }

  // One wait on one socket above 1023: true at once with a byte pending, false after its time-out
  // without one.
  const int withByte = pairs.back().server.Get();
  ASSERT_GT(withByte, 1023);
  ASSERT_EQ(::write(pairs.back().client.Get(), "y", 1), 1);
  const std::int64_t ready = Now();
  EXPECT_TRUE(WaitReadable(withByte, 10'000'000));
  EXPECT_LT(Now() - ready, 1'000'000);
  const int withoutByte = pairs[pairs.size() - 2].server.Get();
  const std::int64_t waited = Now();
  EXPECT_FALSE(WaitReadable(withoutByte, 10'000));
  EXPECT_GE(Now() - waited, 10'000);
}

// -1 and sockets already present are not added again; membership is per set; Clear forgets all.
TEST(SocketSelectSetTest, KeepsEachSocketOncePerSetAndOnlyWhatWasAdded) {
  const HandleHolder listener = ListenOnLoopback();
  const ConnectedPair pair = ConnectPair(listener.Get());
  ASSERT_EQ(::write(pair.client.Get(), "x", 1), 1);
  ASSERT_TRUE(WaitReadable(pair.server.Get(), 1'000'000));

  SocketSelectSet set;
  EXPECT_TRUE(set.IsEmpty());
  set.AddRead(-1);
  set.AddWrite(-1);
  EXPECT_TRUE(set.IsEmpty());
  set.AddRead(pair.server.Get());
  set.AddRead(pair.server.Get());
  set.AddWrite(pair.client.Get());
  EXPECT_FALSE(set.IsEmpty());
  EXPECT_EQ(set.Select(10'000), 2);
  EXPECT_TRUE(set.IsReadable(pair.server.Get()));
  EXPECT_FALSE(set.IsWritable(pair.server.Get()));  // watched for reading only
  EXPECT_TRUE(set.IsWritable(pair.client.Get()));
  EXPECT_FALSE(set.IsReadable(pair.client.Get()));
  EXPECT_FALSE(set.IsReadable(-1));

  set.Clear();
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_FALSE(set.IsReadable(pair.server.Get()));
  set.AddWrite(pair.server.Get());
  EXPECT_EQ(set.Select(10'000), 1);
  EXPECT_FALSE(set.IsReadable(pair.server.Get()));
  EXPECT_TRUE(set.IsWritable(pair.server.Get()));
}

// A hang-up makes a socket readable and writable, so that the pump's read or write meets it.
TEST(SocketSelectSetTest, AClosedPeerIsReadyForBothDirections) {
  const HandleHolder listener = ListenOnLoopback();
  ConnectedPair pair = ConnectPair(listener.Get());
  // Unread bytes make the close a reset: the server end then has an error pending.
  ASSERT_EQ(::write(pair.server.Get(), "x", 1), 1);
  ASSERT_TRUE(WaitReadable(pair.client.Get(), 1'000'000));
  pair.client.Reset();
  SocketSelectSet set;
  set.AddRead(pair.server.Get());
  set.AddWrite(pair.server.Get());
  EXPECT_EQ(set.Select(1'000'000), 1);
  EXPECT_TRUE(set.IsReadable(pair.server.Get()));
  EXPECT_TRUE(set.IsWritable(pair.server.Get()));
}

// A full set takes no more sockets; the other set still does.
TEST(SocketSelectSetTest, EachSetHoldsAtMostItsCapacity) {
  const OpenFileLimit limit(SocketSelectSet::kCapacity + 64);
  if (!limit.IsRaised()) {
    GTEST_SKIP() << "the open-file limit cannot be raised for a full set here";
  }
  // Numbers far above every open descriptor: poll reports each as not open, which is ready.
  constexpr int kFirst = 1'000'000;
  SocketSelectSet set;
  for (int socket = kFirst; socket <= kFirst + static_cast<int>(SocketSelectSet::kCapacity);
       ++socket) {
    set.AddRead(socket);
  }
  const int last = kFirst + static_cast<int>(SocketSelectSet::kCapacity);
  set.AddWrite(last);
  EXPECT_EQ(set.Select(0), static_cast<int>(SocketSelectSet::kCapacity) + 1);
  EXPECT_TRUE(set.IsReadable(kFirst));
  EXPECT_TRUE(set.IsReadable(last - 1));
  EXPECT_FALSE(set.IsReadable(last));
  EXPECT_TRUE(set.IsWritable(last));
}


// The kernel keeps the set's registrations from wait to wait: each wait must still find exactly
// what was added for it, as interest turns from reading to writing, drops out and comes back.
TEST(SocketSelectSetTest, EachWaitSeesOnlyWhatWasAddedForIt) {
  const HandleHolder listener = ListenOnLoopback();
  const ConnectedPair pair = ConnectPair(listener.Get());
  ASSERT_EQ(::write(pair.client.Get(), "x", 1), 1);
  ASSERT_TRUE(WaitReadable(pair.server.Get(), 1'000'000));
  const int server = pair.server.Get();

  SocketSelectSet set;
  struct Step {
    bool read, write;
    int ready;
  };
  const Step steps[] = {{true, false, 1}, {false, true, 1}, {false, false, 0},
                        {true, true, 1},  {true, false, 1}, {false, false, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.read) + std::to_string(step.write));
    set.Clear();
    if (step.read) {
      set.AddRead(server);
    }
    if (step.write) {
      set.AddWrite(server);
    }
    EXPECT_EQ(set.Select(step.ready != 0 ? 1'000'000 : 0), step.ready);
    EXPECT_EQ(set.IsReadable(server), step.read);
    EXPECT_EQ(set.IsWritable(server), step.write);
  }
}

// A watched number that is closed and handed to a new socket is a new registration once
// forgotten: the new socket's data wakes the wait.
TEST(SocketSelectSetTest, AForgottenNumberWatchesTheSocketThatHasItNow) {
  const HandleHolder listener = ListenOnLoopback();
  ConnectedPair first = ConnectPair(listener.Get());
  const int number = first.server.Get();
  SocketSelectSet set;
  set.AddRead(number);
  EXPECT_EQ(set.Select(0), 0);

  first.server.Reset();
  // The lowest free number, the one just closed, goes to one end of the new pair.
  const ConnectedPair second = ConnectPair(listener.Get());
  const bool clientHasIt = second.client.Get() == number;
  ASSERT_TRUE(clientHasIt || second.server.Get() == number);
  ASSERT_EQ(::write((clientHasIt ? second.server : second.client).Get(), "x", 1), 1);
  ASSERT_TRUE(WaitReadable(number, 1'000'000));
  set.Forget(number);
  set.Clear();
  set.AddRead(number);
  EXPECT_EQ(set.Select(1'000'000), 1);
  EXPECT_TRUE(set.IsReadable(number));
}

}  // namespace
