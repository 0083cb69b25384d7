#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The names of threads, for log lines and for the system's thread list. Every thread that the
// relay starts names itself ("GatherMain", "Logging", "EDRRelayThread0A"). Threads: each function
// works on the calling thread's own name; nothing is shared.

// The calling thread's id (gettid), as the system's thread lists show it.
std::uint32_t CurrentThreadId() noexcept;
// Keeps a copy of the text as the calling thread's name, replacing and freeing an earlier one; a
// null text removes the name.
void SetCurrentThreadName(const char* name);
// SetCurrentThreadName, then gives the system the first 15 bytes (the longest name the kernel
// keeps). Never fails.
void NameCurrentThread(const char* name);
// "{name} ({id})" for a named thread ("GatherMain (1234)"), the id alone for one without a name;
// the name is taken as system code page text (UTF-8). Called for every log line: it reads the
// thread's own storage and takes no lock.
CopiedUString<UTF8> CurrentThreadDescription();
// The calling thread's name as UTF-8, empty for a thread without one (the log file's lines show
// "{name} ({id})" with the name empty). Takes no lock.
CopiedUString<UTF8> CurrentThreadName();
