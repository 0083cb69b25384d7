#pragma once
#include <cstdint>

// Where an internal requirement check fails: logs "REQUIREMENT FAILURE: <condition>
// (<file>:<line>)" on the critical channel (FoundationLog, when enabled), then throws
// RequirementFailure (Errors.h) with the message "Requirement failure at <file>: <line>
// (<condition>)". <file> is the part of `sourcePath` after its last "/" or "\"; the line is in
// plain decimal digits; the texts are UTF-8 (malformed bytes are repaired, as for any system code
// page text). The line is written before the exception leaves. Threads: any thread may call.
[[noreturn]] void RaiseRequirementFailure(const char* sourcePath, std::uint32_t line,
                                          const char* condition);

// Checks a condition of the relay's own code: `VYD_REQUIRE(count != 0);`.
#define VYD_REQUIRE(condition)                                   \
  do {                                                           \
    if (!(condition)) {                                          \
      ::RaiseRequirementFailure(__FILE__, __LINE__, #condition); \
    }                                                            \
  } while (false)
