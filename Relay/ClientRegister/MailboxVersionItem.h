#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// One computer and the many-version of its mailbox (all zero: it has none). The mailbox components
// pass these to the registration list to group them by route, and use them as the computer versions
// of their requests and responses. Threads: a plain value, copied whole.
struct MailboxVersionItem {
  std::uint64_t computerID = 0;
  ManyVersion version;
};
