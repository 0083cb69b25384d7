#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

struct MailboxVersionItem;

// The per-computer mailboxes as the registration plug-in and the processing of the parent's news
// see them. The relay's MailboxState implements it.
// Ownership: borrowed; the owner outlives every user. Threads: any thread at once; no function
// calls back into its caller.
class MailboxVersions {
 public:
  virtual ~MailboxVersions() = default;
  // The computer's mailbox many-version, all zero when it has none.
  virtual ManyVersion MailboxVersion(std::uint64_t computerID) = 0;
  // The mailbox versions a notification of the parent announces.
  virtual void HandleMailboxNotification(const std::vector<MailboxVersionItem>& versions) = 0;
};
