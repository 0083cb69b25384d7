#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Relay/Downloads/Manager/ParentAsking.h"
#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"

namespace {

using ::testing::ElementsAre;
using T = DownloadRequestTarget;

constexpr std::int64_t kSecond = kMicrosecondsPerSecond;

T Target(std::uint32_t index) {
  return T::Indexed(17, index, UText<UTF8>("http://h/f" + std::to_string(index)));
}

// The asking alone, on a download state of its own and the fake clock: the targets a step took
// are recorded REQUEST_SUBMITTED, as the DownloadRequest plug-in records them, then submitted.
struct ParentAskingTest : ::testing::Test {
  void Submit(const std::vector<T>& targets, const char* requester = "127.0.0.2") {
    std::map<T, ClientAddressKey> submitted;
    SQLite::Transaction transaction(state.Connection(), SQLite::kImmediateTransaction);
    for (const T& target : targets) {
      state.SetRequestSubmitted(target);
      submitted.emplace(target, ClientAddressKey::Of(IPAddress(UText<UTF8>(requester))));
    }
    transaction.Commit();
    asking.Submitted(submitted, clock.MonotonicMicroseconds());
  }
  void Ask() { asking.Ask(clock.MonotonicMicroseconds(), threads, interruptor); }
  long Asks(const T& target) const {
    return std::count(upstream.requested.begin(), upstream.requested.end(), Text(target));
  }

  bool openSSL = (StartOpenSSLForTest(), true);
  ScratchDirectory scratch;
  FakeClock clock;
  ScopedClock installed{clock};
  FakeDownloadSettings settings{scratch};
  DownloadState state{(InitializeDownloadStateDatabase(settings.GetDownloadsFolder(),
                                                       settings.GetDownloadStateDatabasePath()),
                       settings.GetDownloadStateDatabasePath())};
  FakeUpstreamRequester upstream;
  ParentAsking asking{upstream, state, settings};
  ThreadGroup threads;
  ThreadInterruptor interruptor;
};

// A target asked of the parent is asked again while the parent gives no word, after 1, 2, 4, 8,
// then every 16 s, so that it is fetched within seconds of the parent having it also where the
// parent pings nothing to the relay; no more once the parent's word came, nor once the retry
// interval passed (a miss then fetches it here).
TEST_F(ParentAskingTest, ATargetIsAskedAgainUntilItsWord) {
  const T answered = Target(1);
  const T unanswered = Target(2);
  Submit({answered, unanswered});
  Ask();
  std::vector<long> answeredAsks;
  for (int second = 1; second <= 16; ++second) {
    clock.Advance(kSecond);
    Ask();
    answeredAsks.push_back(Asks(answered));
  }
  // Asked at 0 s, then at 1, 3, 7 and 15 s.
  EXPECT_THAT(answeredAsks, ElementsAre(2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5));
  asking.Heard(answered);
  long before = Asks(unanswered);
  for (std::int64_t waited = 16 * kSecond; waited < settings.retryInterval;
       waited += 16 * kSecond) {
    clock.Advance(16 * kSecond);
    Ask();
  }
  EXPECT_EQ(Asks(answered), 5);
  EXPECT_GT(Asks(unanswered), before + 30);
  before = Asks(unanswered);
  clock.Advance(kMicrosecondsPerMinute);
  Ask();
  EXPECT_EQ(Asks(unanswered), before);
}

// The parent is asked one request at a time, each of at most what one request carries, and at
// most kMostAwaitingWord targets are asked again: of 1,002 asked against a parent that never
// answers, one request is held until its deadline ends it, targets asked meanwhile wait for it,
// and the two beyond the bound are asked once only. A target whose row left REQUEST_SUBMITTED
// (queued, failed) is asked no more.
TEST_F(ParentAskingTest, OneAskAtATimeOfAThousandTargetsAtMost) {
  upstream.neverAnswers = true;
  std::vector<T> first;
  for (std::uint32_t index = 1; index <= ParentAsking::kMostAwaitingWord; ++index) {
    first.push_back(Target(index));
  }
  Submit(first);
  Ask();
  ASSERT_THAT(upstream.requestSizes, ElementsAre(kMostDownloadRequestTargets));
  const T beyond = Target(5000);
  const T later = Target(5001);
  Submit({beyond}, "127.0.0.3");
  for (int second = 0; second < 90; ++second) {
    clock.Advance(kSecond);
    if (second == 30) {
      Submit({later}, "127.0.0.4");
    }
    Ask();
  }
  EXPECT_EQ(upstream.requestSizes.size(), 1u);

  // Its deadline ended it: the next ask takes what is due, in one request.
  upstream.neverAnswers = false;
  upstream.asking = false;
  state.SetQueued(first[0]);
  Ask();
  ASSERT_EQ(upstream.requestSizes.size(), 2u);
  EXPECT_EQ(upstream.requestSizes[1], kMostDownloadRequestTargets);
  for (int second = 0; second < 120; ++second) {
    clock.Advance(kSecond);
    Ask();
  }
  std::map<std::string, int> asks;
  for (const std::string& text : upstream.requested) {
    ++asks[text];
  }
  std::size_t askedAgain = 0;
  for (const auto& [text, count] : asks) {
    askedAgain += count > 1 ? 1 : 0;
  }
  EXPECT_EQ(askedAgain, ParentAsking::kMostAwaitingWord - 1);
  EXPECT_THAT(upstream.requestSizes, ::testing::Each(::testing::Le(kMostDownloadRequestTargets)));
  EXPECT_EQ(asks[Text(first[0])], 1);
  EXPECT_EQ(asks[Text(beyond)], 1);
  EXPECT_EQ(asks[Text(later)], 1);
}

// A parent that holds the relay's request for longer than the retry interval (one that drips its
// answer until the exchange's deadline): a target a child asked meanwhile is asked in the request
// right after, and then waits the parent's word as any other.
TEST_F(ParentAskingTest, ATargetAskedWhileTheParentHoldsTheAskGoesInTheNextOne) {
  upstream.neverAnswers = true;
  Submit({Target(1)});
  Ask();
  const T later = Target(2);
  for (int second = 1; second <= 1124; ++second) {
    clock.Advance(kSecond);
    if (second == 60) {
      Submit({later}, "127.0.0.4");
    }
    Ask();
  }
  ASSERT_EQ(upstream.requestSizes.size(), 1u);
  upstream.neverAnswers = false;
  upstream.asking = false;
  Ask();
  ASSERT_EQ(upstream.requestSizes.size(), 2u);
  EXPECT_THAT(upstream.requested, ::testing::Contains(Text(later)));
  EXPECT_EQ(upstream.requestSizes[1], 1u);
  for (int second = 1; second <= 8; ++second) {
    clock.Advance(kSecond);
    Ask();
  }
  EXPECT_EQ(Asks(later), 4);
}

}  // namespace
