#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// systemctl, the service manager's command, as the service shell runs it: found on PATH, started as
// a child process with an argument list (no shell), waited for. Threads: any thread.

// The first executable "systemctl" in the directories of PATH; the empty location when there is
// none.
FileLocation FindSystemctl();

struct SystemctlResult {
  // The exit status; 128 + the signal's number for a command killed by a signal.
  int exitStatus = 0;
  // What it wrote to its standard output, without the trailing line break.
  CopiedUString<UTF8> output;
  // Its reason, as it wrote it to its standard error: the last three lines that are not blank,
  // joined by a blank into one line ("System has not been booted with systemd as init system
  // (PID 1). Can't operate. Failed to connect to bus: Host is down"); empty when it wrote none.
  CopiedUString<UTF8> reason;
};

// Runs the program with the arguments and waits for it. A program that cannot start raises
// Windows::Error with its error number.
SystemctlResult RunSystemctl(const FileLocation& program,
                             const std::vector<CopiedUString<UTF8>>& arguments);
