#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Time/UTCOffset.h"

// The readings of the process's clock (CurrentClock(), Clock.h) that most code needs, and the local
// zone. The wall clock gives dates and ages; intervals and periodic schedules use the monotonic
// clock, which no clock change moves. Threads: any thread; nothing here keeps state except the zone
// reading and its lock.

// The current UTC time in whole seconds (the fraction is dropped, so the result is always a
// multiple of 1,000,000).
Time CurrentTime();
// A monotonic reading in microseconds; only differences between readings mean anything.
std::int64_t MonotonicMicroseconds();
// The offset of local time from UTC at the current time. The zone (TZ and /etc/localtime) is read
// at the first call, and again when TZ changes or the clock's wall time reaches another minute
// (offsets change only on whole minutes), never more than once a minute otherwise; so a change of
// the machine's zone file is seen within a minute. Calls are serialised. A zone that cannot be
// read raises Windows::Error.
UTCOffset GetUTCOffsetMicroseconds();
