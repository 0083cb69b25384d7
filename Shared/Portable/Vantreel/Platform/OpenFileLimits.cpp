/*
 * Reads the process's descriptor limit, lifts the soft part towards the wanted count without
 * touching the hard part, and reports what is then in force, with RLIM_INFINITY turned into
 * UINT64_MAX.
 */
#include "Shared/Portable/Vantreel/Platform/OpenFileLimits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"

std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted) {
  rlimit limit{};
  CheckWindowsResult(::getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlim_t raised =
        limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    // With soft and hard limits both at 1024 and 4096 wanted, raised is 1024 and nothing is set.
    if (raised > limit.rlim_cur) {
      limit.rlim_cur = raised;
      CheckWindowsResult(::setrlimit(RLIMIT_NOFILE, &limit));
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}
