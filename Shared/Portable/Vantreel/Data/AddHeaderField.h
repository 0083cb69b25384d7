#pragma once
#include <cstdint>
#include <span>

#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Helpers that write parts of a message of the program's own into a MessageReceiver. Offsets are 0
// for fields (a written message has no stream position); failures of the receiver pass through.

// One complete field: Header(0, name), the value as one stream (Begin, Write, End), EndHeader(0).
void AddHeaderField(MessageReceiver& receiver, UText<UTF8> name, UText<UTF8> value);
// The same with the value written as the pieces one after another.
void AddHeaderField(MessageReceiver& receiver, UText<UTF8> name,
                    std::span<const UText<UTF8>> valuePieces);

// A body without lines: Body(offset), then Begin(offset) and End(offset) on its line receiver.
void WriteEmptyBody(MessageReceiver& receiver, std::uint64_t offset);
