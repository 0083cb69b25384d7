#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"

namespace {

// Feeds the keys in turn; the ones First let through, in order.
std::vector<std::string> Said(SaidOnce<>& once, const std::vector<std::string>& keys) {
  std::vector<std::string> said;
  for (const std::string& key : keys) {
    if (once.First(key)) {
      said.push_back(key);
    }
  }
  return said;
}

TEST(SaidOnceTest, SaysEachKeyOnceUntilForgotten) {
  SaidOnce<> once(4);
  EXPECT_EQ(Said(once, {"a", "a", "b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  once.Forget("a");
  EXPECT_EQ(Said(once, {"a", "b"}), (std::vector<std::string>{"a"}));
  once.ForgetIf([](const std::string& key) { return key == "b"; });
  EXPECT_EQ(Said(once, {"a", "b"}), (std::vector<std::string>{"b"}));
  once.ForgetAll();
  EXPECT_EQ(Said(once, {"b", "a"}), (std::vector<std::string>{"b", "a"}));
}

TEST(SaidOnceTest, ForgetsTheOldestBeyondItsBound) {
  SaidOnce<> once(2);
  EXPECT_EQ(Said(once, {"a", "b", "c", "b", "a"}), (std::vector<std::string>{"a", "b", "c", "a"}));
  // Kept 1 remembers only the last key: two keys in turn are said each time.
  SaidOnce<> last(1);
  EXPECT_EQ(Said(last, {"a", "a", "b", "a"}), (std::vector<std::string>{"a", "b", "a"}));
  // Kept 0 is taken as 1, never as "remember nothing".
  SaidOnce<> none(0);
  EXPECT_EQ(Said(none, {"a", "a"}), (std::vector<std::string>{"a"}));
}

// A memory that keeps the first refuses new keys once full, tells the first refusal apart so one
// line can stand for all the others, never pushes out a key it said, and tells a refusal again
// only after a forgotten key made room.
TEST(SaidOnceTest, KeepingTheFirstRefusesNewKeysWhenFull) {
  using Once = SaidOnce<>;
  using Heard = Once::Heard;
  // Feeds the keys in turn; what each was heard as.
  const auto hear = [](Once& once, const std::vector<std::string>& keys) {
    std::vector<Heard> heard;
    for (const std::string& key : keys) {
      heard.push_back(once.Hear(key));
    }
    return heard;
  };
  Once once(2, Once::Full::kKeepFirst);
  EXPECT_EQ(hear(once, {"a", "b", "c", "d", "c", "a", "b"}),
            (std::vector<Heard>{Heard::kFirst, Heard::kFirst, Heard::kFirstRefused,
                                Heard::kRefused, Heard::kRefused, Heard::kAgain, Heard::kAgain}));
  // First says no more than Hear: a refused key is not said, nor remembered.
  EXPECT_FALSE(once.First("e"));
  EXPECT_FALSE(once.IsSaid("e"));
  // A forgotten key makes room for one more, and the next refusal is told again.
  once.Forget("b");
  EXPECT_EQ(hear(once, {"c", "d", "b"}),
            (std::vector<Heard>{Heard::kFirst, Heard::kFirstRefused, Heard::kRefused}));
  // Forgetting what keeps it full leaves the refusal told.
  once.ForgetIf([](const std::string& key) { return key == "z"; });
  EXPECT_EQ(once.Hear("d"), Heard::kRefused);
  once.ForgetAll();
  EXPECT_EQ(hear(once, {"d", "e", "f"}),
            (std::vector<Heard>{Heard::kFirst, Heard::kFirst, Heard::kFirstRefused}));

  // The default forgets the oldest instead and never refuses.
  Once oldest(2);
  EXPECT_EQ(hear(oldest, {"a", "b", "c", "a"}),
            (std::vector<Heard>{Heard::kFirst, Heard::kFirst, Heard::kFirst, Heard::kFirst}));
}

}  // namespace
