/*
 * Supplies empty answers for the server queries, and one-computer forms that pass a one-element
 * list to the virtual list methods.
 */
#include "Relay/Mailbox/MailboxDatabase.h"

std::set<std::uint64_t> MailboxDatabase::GetServerFileSet(std::uint64_t) { return {}; }

std::vector<std::uint64_t> MailboxDatabase::GetMailboxesToRecreate(std::uint64_t) { return {}; }

void MailboxDatabase::CreateMailbox(std::uint64_t computerID) { CreateMailboxes({computerID}); }

MailboxResponse MailboxDatabase::GetMailbox(std::uint64_t computerID) {
  return GetMailboxes({computerID});
}

ManyVersion MailboxDatabase::MailboxVersion(std::uint64_t computerID) {
  const std::vector<MailboxVersionItem> versions = GetMailboxVersions({computerID});
  // A computer without a mailbox yields no item, so front() needs this check.
  return versions.empty() ? ManyVersion() : versions.front().version;
}
