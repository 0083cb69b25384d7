#pragma once
#include <cstdint>

// The process's limit on open descriptors (RLIMIT_NOFILE), which bounds how many connections the
// server can hold: every connection, listening socket, file being served and log file takes one.
// Threads: any thread; the limit is the whole process's.

// Raises the soft limit to `wanted`, or to the hard limit when that is lower, and answers the soft
// limit in force afterwards. A soft limit that is already as high or higher is left as it is
// (never lowered). Raises Windows::Error with errno when the limit cannot be read or set.
std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted);
