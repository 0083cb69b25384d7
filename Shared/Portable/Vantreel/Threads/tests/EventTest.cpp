/*
 * Checks events and the waits beneath them, from the conversion of time-outs up to descriptors
 * whose number is reused. Event is the manual-reset kind throughout, so its tests can wait
 * repeatedly on one Set; the auto-reset kind is made with CreateEventChecked and passed through
 * Waitable, which carries its kind into the wait. Time-outs given to Event are microseconds, those
 * given to the WaitForObject functions milliseconds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Threads/WaitFunctions.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

// The rows around 4,294,967,295,000 matter most: uncut, that one would become 0xFFFFFFFF, the
// endless wait, and the next, 4,294,967,296,000, would wrap to 0 in 32 bits. Below zero everything
// turns into a poll.
TEST(EventTest, TimeoutToMillisecondsNeverTurnsAFiniteTimeoutIntoAnEndlessWait) {
  const struct {
    std::int64_t microseconds;
    std::uint32_t milliseconds;
  } cases[] = {
      {kNoTimeLimit, 0xFFFFFFFF},
      {kNoTimeLimit - 1, 4'294'967'294},
      {std::numeric_limits<std::int64_t>::min(), 0},
      {-1, 0},
      {-999'999, 0},
      {0, 0},
      {999, 0},
      {1'000, 1},
      {1'999, 1},
      {4'294'967'294'999, 4'294'967'294},
      {4'294'967'295'000, 4'294'967'294},
      {4'294'967'296'000, 4'294'967'294},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.microseconds);
    EXPECT_EQ(TimeoutToMilliseconds(c.microseconds), c.milliseconds);
  }
}

TEST(EventTest, PollsReturnTheCurrentStateAndASetEventStaysSet) {
  Event event;
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.Wait(-1));
  EXPECT_FALSE(event.Wait(2'000));  // 2 ms pass without a Set
  event.Set();
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(-1));
  EXPECT_TRUE(event.Wait(kNoTimeLimit));  // waiting does not consume a manual-reset event
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
  event.Reset();  // resetting a clear event is no failure
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, WaiterWithoutLimitIsReleasedBySetOnAnotherThread) {
  Event event;
  bool released = false;
  // Set may run before or after the waiter starts to wait; both orders must release it, because
  // the event stays set. The join makes reading the plain bool well defined.
  std::thread waiter([&] { released = event.Wait(kNoTimeLimit); });
  event.Set();
  waiter.join();
  EXPECT_TRUE(released);
}

TEST(EventTest, WaitAnyReturnsTheFirstSetEvent) {
  Event first;
  Event second;
  EXPECT_EQ(Event::WaitAny(first, second, 0), nullptr);
  EXPECT_EQ(Event::WaitAny(first, second, 1'000), nullptr);
  second.Set();
  EXPECT_EQ(Event::WaitAny(first, second, kNoTimeLimit), &second);
  first.Set();
  // Both are set now, and the order of the arguments decides, not the order of the Set calls.
  EXPECT_EQ(Event::WaitAny(first, second, 0), &first);
}

TEST(EventTest, WaitForObjectsGivesTheIndexOfTheFirstReadyDescriptor) {
  Event unset;
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  const HandleHolder readEnd(pipeEnds[0]);
  const HandleHolder writeEnd(pipeEnds[1]);
  const int descriptors[] = {unset.Descriptor(), readEnd.Get()};
  EXPECT_EQ(WaitForObjectsChecked(descriptors, 0), kWaitTimeout);
  ASSERT_EQ(write(writeEnd.Get(), "x", 1), 1);
  EXPECT_EQ(WaitForObjectsChecked(descriptors, kInfiniteWait), kWaitObject0 + 1);
  unset.Set();
  // The byte in the pipe is still unread, so both descriptors are ready and the lower index wins.
  EXPECT_EQ(WaitForObjectsChecked(descriptors, 0), kWaitObject0);

  // Twelve is more than the eight descriptors a wait keeps on the stack, so this goes through the
  // allocated array.
  std::vector<Event> many(12);
  std::vector<int> manyDescriptors;
  for (const Event& event : many) {
    manyDescriptors.push_back(event.Descriptor());
  }
  EXPECT_EQ(WaitForObjectsChecked(manyDescriptors, 0), kWaitTimeout);
  many[10].Set();
  EXPECT_EQ(WaitForObjectsChecked(manyDescriptors, kInfiniteWait), kWaitObject0 + 10);
}

TEST(EventTest, WaitOnAClosedDescriptorOrOnNothingRaises) {
  int closed = -1;
  {
    const EventHandle event = CreateEventChecked(true, true);
    // The handle closes the eventfd at the end of the block, leaving a number that nothing has
    // open; poll flags it and the wait raises EBADF.
    closed = event.Get();
  }
  try {
    WaitForObjectChecked(closed, 0);
    FAIL() << "no failure";
  } catch (const Windows::Error& error) {
    EXPECT_EQ(error.Code(), static_cast<std::uint32_t>(EBADF));
  }
  // An endless time-out shows that the empty list is refused before any polling, as such a wait
  // could not return.
  EXPECT_THROW(WaitForObjectsChecked(std::span<const int>(), kInfiniteWait), Windows::Error);
}

TEST(EventTest, AnAutoResetEventIsConsumedByTheWaitThatReturnsIt) {
  const EventHandle automatic = CreateEventChecked(false, true);
  const EventHandle manual = CreateEventChecked(true, false);
  // Made set, its count is 1; this wait reads it to 0, so the next finds nothing.
  EXPECT_EQ(WaitForObjectChecked(automatic.Waitable(), 0), kWaitObject0);
  EXPECT_EQ(WaitForObjectChecked(automatic.Waitable(), 0), kWaitTimeout);
  SetEventChecked(automatic.Get());
  SetEventChecked(manual.Get());
  const WaitObject both[] = {manual.Waitable(), automatic.Waitable()};
  // The manual event comes first in the list, so the wait returns before it reaches the automatic
  // one, whose set is kept. Only after the reset is index 1 returned, and consumed.
  EXPECT_EQ(WaitForObjectsChecked(both, 0), kWaitObject0);
  EXPECT_EQ(WaitForObjectsChecked(both, 0), kWaitObject0);  // the manual one stays set
  ResetEventChecked(manual.Get());
  EXPECT_EQ(WaitForObjectsChecked(both, 0), kWaitObject0 + 1);
  EXPECT_EQ(WaitForObjectsChecked(both, 0), kWaitTimeout);
}

// Nothing remembers which descriptor numbers were events: a pipe that gets the number of an event
// closed behind its owner's back is only polled, and its bytes stay there to be read.
TEST(EventTest, ADescriptorThatReusesAClosedEventsNumberIsNotReadByTheWait) {
  EventHandle event = CreateEventChecked(false, true);
  const int number = event.Get();
  // Release empties the handle, so its destructor won't later close the number that by then
  // belongs to the pipe.
  ASSERT_EQ(close(event.Release()), 0);
  HandleHolder readEnd;
  HandleHolder writeEnd;
  MakePipe(readEnd, writeEnd);
  ASSERT_EQ(readEnd.Get(), number) << "the lowest free number goes to the pipe's read end";
  ASSERT_EQ(write(writeEnd.Get(), "abc", 3), 3);
  // A bare int becomes a WaitObject without auto-reset, so the wait doesn't read. A consuming read
  // of 8 bytes would have swallowed all three.
  EXPECT_EQ(WaitForObjectChecked(readEnd.Get(), 0), kWaitObject0);
  char bytes[8] = {};
  EXPECT_EQ(read(readEnd.Get(), bytes, sizeof bytes), 3);
  EXPECT_STREQ(bytes, "abc");
}

}  // namespace
