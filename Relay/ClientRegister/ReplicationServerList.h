#pragma once
#include <cstdint>
#include <map>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The replication servers a registration list may name, by numeric server ID, with the URL of each.
// The relay's list names none (it refuses GetReplicationServers). Threads: a plain value.
class ReplicationServerList {
 public:
  // Adds or replaces the server.
  void Add(std::uint32_t serverID, UText<UTF8> url);
  // The server's URL; raises ReplicationServerNotFound for an ID the list does not hold.
  UText<UTF8> URLOf(std::uint32_t serverID) const;
  bool IsEmpty() const noexcept { return servers_.empty(); }

 private:
  std::map<std::uint32_t, CopiedUString<UTF8>> servers_;
};
