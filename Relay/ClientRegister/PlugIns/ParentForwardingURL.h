#pragma once
#include <optional>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Where a request the relay passes up goes: the client setting "Dazovevari Ruruvo"
// "ClientRegister" "ParentRelayURL" (read now; no default: none when it is empty) with its path
// replaced by `path` and its query and fragment removed, so the parent's registration URL gives
// the same scheme, host and port. Raises InvalidPortNumber for a malformed port.
// Threads: any thread.
std::optional<CopiedUString<UTF8>> ParentForwardingURL(UText<UTF8> path);
