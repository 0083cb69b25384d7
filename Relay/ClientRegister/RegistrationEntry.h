#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"
#include "Shared/Portable/Vantreel/Values/Version.h"

// One registered computer as the registration list's file holds it (one row of
// "registrationlist.db"), and as the list's lookups give it. A default entry is empty: IDs 0, flags
// false, the invalid IPv4 address 0.0.0.0, no optional part, both versions 0.0.0.0, time 0. The
// relay's list keeps in memory only what its lookups read (RelayRegistrationList.h): its lookups
// give the client version as 0.0.0.0, no MAC address and no subnet for a computer that forwards no
// wake-on-LAN, whatever the file holds. The request's hardware-type flag, MAC list, hardware
// information and sequence number are kept nowhere.
// Ownership: owns every part; copies are independent. Threads: a plain value.
struct RegistrationEntry {
  std::uint64_t computerID = 0;
  // The relay the computer registered through; 0 for none.
  std::uint64_t parentID = 0;
  bool isRelay = false;
  // Reached through the proxy agent on the relay's machine (the request's RequiresProxy).
  bool isProxyDevice = false;
  bool isWakeOnLANForwarder = false;
  // The address the registration came from.
  IPAddress ipAddress;
  // The subnet and MAC address (48 bits) of the computer's adapter.
  std::optional<IPSubnet> subnet;
  std::optional<std::uint64_t> macAddress;
  Version clientVersion;
  Version relayVersion;
  // When the list took the registration; stored in whole seconds.
  Time registrationTime = 0;
};
