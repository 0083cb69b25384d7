/*
 * Stores and finds URLs by server ID: a repeated ID overwrites the earlier URL, and an unknown one
 * raises rather than giving an empty text.
 */
#include "Relay/ClientRegister/ReplicationServerList.h"

#include "Relay/ClientRegister/Errors.h"

void ReplicationServerList::Add(std::uint32_t serverID, UText<UTF8> url) {
  servers_.insert_or_assign(serverID, CopiedUString<UTF8>(url));
}

UText<UTF8> ReplicationServerList::URLOf(std::uint32_t serverID) const {
  const auto found = servers_.find(serverID);
  if (found == servers_.end()) {
    throw ReplicationServerNotFound();
  }
  return found->second.Text();
}
