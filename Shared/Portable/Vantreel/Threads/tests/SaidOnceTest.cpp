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

}  // namespace
