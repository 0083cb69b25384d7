#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// Whether the relay runs under a debugger: a process tracing it, shown as a non-zero TracerPid in
// /proc/self/status. Under a debugger the service shell runs every action in the console, adds no
// crash guard at the entry, and the log also goes to the debugger writers. Threads: any thread.

// Reads /proc/self/status at every call; false when it cannot be read.
bool IsDebuggerPresent() noexcept;
// The TracerPid field of a /proc status text; 0 when it is missing or not a decimal number.
std::uint32_t ParseTracerPid(UText<UTF8> statusText) noexcept;
