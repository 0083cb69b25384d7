/*
 * Checks the conversion between timespec, seconds plus a nanosecond part that counts upwards, and
 * Time in microseconds. Before 1970 the seconds are therefore the next lower whole number: half a
 * second before 1970 is -1 and 500'000'000.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "Shared/Portable/Vantreel/Time/FileTime.h"

namespace {

struct FileTimeCase {
  time_t seconds;
  long nanoseconds;
  Time time;
};

// File times whose nanoseconds are whole microseconds convert exactly, both ways.
const FileTimeCase kExactCases[] = {
    {0, 0, 0},
    {-1, 500'000'000, -500'000},  // 1969-12-31 23:59:59.5
    {-1, 0, -1'000'000},
    {-2, 1'000, -1'999'999},
    {1, 999'999'000, 1'999'999},
    {1'700'000'000, 123'456'000, 1'700'000'000'123'456},
};

TEST(FileTimeTest, ConversionsAreInversesOnWholeMicroseconds) {
  for (const FileTimeCase& c : kExactCases) {
    SCOPED_TRACE(testing::Message() << c.seconds << "." << c.nanoseconds);
    timespec fileTime{};
    fileTime.tv_sec = c.seconds;
    fileTime.tv_nsec = c.nanoseconds;
    EXPECT_EQ(FileTimeToTime(fileTime), c.time);
    // The way back must also round the seconds down: -1'999'999 splits into -2 seconds and 1'000
    // nanoseconds, not -1 and a negative rest.
    const timespec back = TimeToFileTime(c.time);
    EXPECT_EQ(back.tv_sec, c.seconds);
    EXPECT_EQ(back.tv_nsec, c.nanoseconds);
  }
}

TEST(FileTimeTest, NanosecondsAreRoundedDownToMicroseconds) {
  timespec fileTime{};
  fileTime.tv_sec = 0;
  fileTime.tv_nsec = 999;
  EXPECT_EQ(FileTimeToTime(fileTime), 0);
  fileTime.tv_sec = -1;
  fileTime.tv_nsec = 1'999;
  EXPECT_EQ(FileTimeToTime(fileTime), -999'999);
}

}  // namespace
