#pragma once
#include <ctime>

#include "Shared/Portable/Vantreel/Time/Time.h"

// Conversions between the file system's times (struct timespec, as in st_mtim and utimensat) and
// Time. A file time carries nanoseconds; a Time carries microseconds, so the nanoseconds are
// rounded down to whole microseconds (towards the past, also before 1970). Threads: pure functions.
Time FileTimeToTime(const timespec& fileTime) noexcept;
// The exact file time of the instant (tv_nsec in 0-999,999,999, a whole number of microseconds).
timespec TimeToFileTime(Time time) noexcept;
