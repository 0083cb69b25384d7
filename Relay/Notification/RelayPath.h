#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The relay path of a notification: the ComputerIDs of the relays that forwarded it, oldest first,
// so that a relay never takes back what it sent. Its text form (request parameter "RelayPath") is
// "!" followed by each ID in decimal with "!" after each: "!12!345!", and "!" for the empty path.
// Threads: pure functions.
using RelayPath = std::vector<std::uint64_t>;

// Splits the text at every "!" and reads each piece, white space trimmed, as an unsigned 64-bit
// decimal; a piece that is no such number (an empty one included) is skipped. Never fails.
RelayPath ParseRelayPath(UText<UTF8> text);
CopiedUString<UTF8> FormatRelayPath(const RelayPath& path);
bool RelayPathContains(const RelayPath& path, std::uint64_t computerID) noexcept;
