#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/XML/SharedText.h"

namespace {

const std::string kLong(200, 'x');

TEST(SharedTextTest, CopiesShareLongTextAndNeverSeeChanges) {
  SharedText original{UText<UTF8>(kLong)};
  SharedText copy(original);
  EXPECT_EQ(copy.Text().begin(), original.Text().begin());  // shared, not copied
  SharedText second = copy;
  EXPECT_EQ(second.Text().begin(), original.Text().begin());

  SharedText shortText("short");
  const SharedText shortCopy(shortText);
  EXPECT_NE(shortCopy.Text().begin(), shortText.Text().begin());
  EXPECT_EQ(shortCopy.Text(), UText<UTF8>("short"));

  copy.Append("!");
  second.Assign(second.Text().View().substr(0, 3));
  EXPECT_EQ(original.Text(), UText<UTF8>(kLong));
  EXPECT_EQ(copy.Text(), UText<UTF8>(kLong + "!"));
  EXPECT_EQ(second.Text(), UText<UTF8>("xxx"));

  original.Clear();  // the group's last holder after the changes: frees the block
  EXPECT_TRUE(original.IsEmpty());
  copy.Append(copy.Text());  // the appended text may lie in the text itself
  EXPECT_EQ(copy.Length(), 2 * (kLong.size() + 1));
}

// The last holder frees the block, on whatever thread it goes; glibc aborts on a double free.
TEST(SharedTextTest, CopiesMayBeReleasedOnManyThreads) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    {
      const SharedText original{UText<UTF8>(kLong)};
      std::vector<SharedText> copies(8, original);
      for (SharedText& copy : copies) {
        threads.emplace_back([text = std::move(copy)]() mutable {
          EXPECT_EQ(text.Text(), UText<UTF8>(kLong));
          text.Clear();
        });
      }
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
}

}  // namespace
