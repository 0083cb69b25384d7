#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"
#include "Shared/Portable/Vantreel/Values/Version.h"

// What the registration list knows of one registered computer. A default entry is empty: IDs 0,
// flags false, the invalid IPv4 address 0.0.0.0, no optional part, both versions 0.0.0.0, time and
// sequence number 0. The hardware-type flag, the MAC list, the hardware information and the
// sequence number live in memory only: an entry loaded from "registrationlist.db" has them empty.
// Ownership: owns every part; copies are independent. Threads: a plain value.
struct RegistrationEntry {
  std::uint64_t computerID = 0;
  // The relay the computer registered through; 0 for none.
  std::uint64_t parentID = 0;
  bool isRelay = false;
  // Reached through the proxy agent on the relay's machine (the request's RequiresProxy).
  bool isProxyDevice = false;
  // The request header "x-tarvok-itclient-register-hardware-type" was exactly "1".
  bool hardwareTypeFlag = false;
  bool isWakeOnLANForwarder = false;
  // The address the registration came from.
  IPAddress ipAddress;
  // The subnet and MAC address (48 bits) of the computer's adapter.
  std::optional<IPSubnet> subnet;
  std::optional<std::uint64_t> macAddress;
  std::optional<CopiedUString<UTF8>> macList;
  std::optional<CopiedUString<UTF8>> hardwareInfo;
  Version clientVersion;
  Version relayVersion;
  // When the list took the registration; stored in whole seconds.
  Time registrationTime = 0;
  std::uint32_t sequenceNumber = 0;
};
