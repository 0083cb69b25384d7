#pragma once
#include <cstdint>
#include <map>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class JSONValue;

// The site versions that relays report up the tree: ComputerID to the computer's site URLs and
// versions, computers in ascending ID order.
using RelayStatusMap = std::map<std::uint64_t, SiteVersionMap>;

// The relay status document of the map: a compact JSON array with one object per computer,
// {"ComputerID":id,"Status":[{"SiteURL":url,"SiteVersion":version},...]}, computers and sites in
// the map's order; an empty map gives "[]". Raises NumeralTooLarge for a ComputerID of 2^63 or more,
// which the document cannot carry; nothing is returned then.
CopiedUString<UTF8> WriteRelayStatusDocument(const RelayStatusMap& statuses);

// Adds the computers and sites of a parsed document to the map: for every element, each site of
// its "Status" is inserted into the computer's entry or overwrites its version there, so a computer
// named twice keeps the sites of both elements; other entries stay. The document is read whole
// before the map changes: a value that is not an array or an element that is not an object
// (JSONTypeMismatch), a missing member (NoSuchJSONValue), a negative ComputerID or a SiteVersion
// outside 32 bits (NumeralTooLarge) leave the map as it was. Threads: the map belongs to the caller.
void ReadRelayStatusDocument(const SharingPtr<JSONValue>& document, RelayStatusMap& statuses);
