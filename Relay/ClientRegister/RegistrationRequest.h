#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Relay/ClientRegister/RegistrationEntry.h"
#include "Relay/ClientRegister/WakeOnLANAdapterInfo.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/Version.h"

class HTTPHeaderMap;

// One registration request of a client or child relay: what its query and its
// "x-tarvok-itclient-" headers say, as the registration plug-in completes it and forwards it to the
// parent. Numbers the request does not give, or gives malformed, are 0; versions 0.0.0.0.
// Ownership: owns its texts and adapters. Threads: a plain value.
struct RegistrationRequest {
  // Query "Body": the computer's current ID (0 for none); the plug-in puts in the one the parent
  // assigns.
  std::uint64_t computerID = 0;
  std::uint32_t sequenceNumber = 0;
  Version clientVersion;
  bool requiresProxy = false;
  // Header "x-tarvok-itclient-register-hardware-type" is exactly "1".
  bool hardwareTypeFlag = false;
  // "RequestType" is "InvalidateAndReRegisterMe".
  bool invalidate = false;
  std::uint32_t deploymentSerialNumber = 0;
  // Header "x-tarvok-itclient-register-signature" as it arrived. The relay does not verify it: the
  // header reaches the parent unchanged with the other "x-tarvok-itclient" headers.
  CopiedUString<UTF8> registrationSignature;
  CopiedUString<UTF8> macList;
  // Header "x-tarvok-itclient-register-hardware-info", percent-decoded.
  CopiedUString<UTF8> hardwareInfo;
  std::uint64_t parentID = 0;
  bool isRelay = false;
  Version relayVersion;
  std::vector<WakeOnLANAdapterInfo> adapters;
  Version minRelayVersion;
  std::uint32_t minHops = 0;
  std::uint32_t maxHops = 0;
  CopiedUString<UTF8> root;
  std::uint32_t maxChildren = 0;
  std::uint32_t maxRelayChildren = 0;
  // Never parsed: set by the plug-in for the relay's own client.
  bool localRelayClient = false;
};

// The request of a URL and its headers (first value of each name, found ignoring case; an absent
// header reads as empty). The query is split at "&" and ";" into decoded pairs, taken in order;
// names are compared ignoring ASCII case and unknown ones ignored; a name given twice keeps the
// later value, except "AdapterInfo" and "AdapterIpv6", whose adapters add up. Numbers are decimal
// digits only (a sign or blank gives 0), 0 also when too large; flags are a number that is not 0;
// versions as Version reads them. A malformed adapter is skipped, with the debug line "Invalid
// wake-on-LAN adapter info: " and the value. Raises NoQueryError for a URL without a query, and
// nothing for a bad value.
RegistrationRequest ParseRegistrationRequest(UText<UTF8> url, const HTTPHeaderMap& headers);

// The query of the registration forwarded to the parent, parameters percent-encoded in this order:
// "RequestType" ("InvalidateAndReRegisterMe" or "RegisterMe60"), "ClientVersion" (always),
// "Body", "SequenceNumber", then only when set or not 0: "RequiresProxy=1", "ParentID",
// "MaxChildren", "MaxRelayChildren", "IsRelay=1", "RelayVersion" (when not 0.0.0.0), and one
// "AdapterInfo" per adapter in list order (the "%" of a zone escaped as "%25", so the parent reads
// the adapter as written). MinRelayVersion, MinHops, MaxHops and Root stay here.
CopiedUString<UTF8> BuildForwardedRegistration(const RegistrationRequest& request);

// The row the registration list keeps for a request as the plug-in completed it, taken from the
// peer `address` at `time`: the first adapter, when there is one, gives the forwarder flag, subnet
// and MAC address. The request's hardware-type flag, MAC list, hardware information and sequence
// number have no place in it (nothing in the relay reads them once the request is forwarded).
RegistrationEntry ToRegistrationEntry(const RegistrationRequest& request, const IPAddress& address,
                                      Time time);

// Empties the adapter list and, when an adapter is given, makes it the only one.
void SetAdapter(RegistrationRequest& request, const std::optional<WakeOnLANAdapterInfo>& adapter);
// The first adapter, or none.
std::optional<WakeOnLANAdapterInfo> FirstAdapter(const RegistrationRequest& request);
