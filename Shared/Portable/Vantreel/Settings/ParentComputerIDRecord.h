#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The ComputerID of the parent relay as this relay first met it (trust on first use), kept as the
// client settings "_VYDRelay_HTTPRequester_ParentComputerID" (decimal) beside
// "_VYDRelay_HTTPRequester_ParentComputerIDURL", the parent URL it belongs to, as the caller names
// it. A record holds only for that URL, compared byte for byte: a missing or empty URL, another
// URL, or an ID that is not a decimal numeral is no record.
// A record is written ID first and URL last, and forgotten URL first: a write cut short (a crash,
// a full disk) never leaves an ID under a URL it was not taken for.
// Threads: any thread. One process-wide lock orders every reading and writing of the pair, so two
// first uses at once record one ID and both are answered that one.

struct ParentComputerIDLookup {
  // The ID that holds for the URL; none when none is recorded and none could be.
  std::optional<std::uint64_t> computerID;
  // Whether this call recorded it.
  bool recordedNow = false;
};

// The ID recorded for the URL, none when there is none.
std::optional<std::uint64_t> RecordedParentComputerID(UText<UTF8> url);
// The ID recorded for the URL; without one, `offered` is recorded for it and answered, when
// `isCurrentParent` says the URL is still the relay's parent. It is asked under the lock, so a
// connection begun before a switch of parent never records the old parent after the switch
// forgot it. A failed write answers none: an ID that cannot be kept holds for nothing.
ParentComputerIDLookup RecordParentComputerIDOnFirstUse(UText<UTF8> url, std::uint64_t offered,
                                                        bool (*isCurrentParent)(UText<UTF8> url));
// Forgets the record unless it belongs to `keptURL` (a new parent's, made at its first
// connection), so the next first use records anew. False when a write failed.
bool ForgetOtherParentComputerID(UText<UTF8> keptURL);
