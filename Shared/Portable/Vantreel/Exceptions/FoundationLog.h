#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The seam through which the foundation folders write log lines before, and below, the logging
// subsystem. A caller tests IsEnabled(channel) and then writes whole lines (the log channels of
// LogChannelNames.h). Until functions are installed, critical lines go to stderr with a
// line end and every other channel is off. The logging subsystem installs functions that write to
// its log; tests install recorders and put back what was there. Threads: any thread may log;
// Install is a start-up action (and a test's), its functions must be thread-safe and must stay
// valid while installed.
class FoundationLog {
 public:
  using IsEnabledFunction = bool (*)(UText<UTF8> channel);
  using WriteFunction = void (*)(UText<UTF8> channel, UText<UTF8> line);
  // What is installed; null functions are the defaults.
  struct Functions {
    IsEnabledFunction isEnabled = nullptr;
    WriteFunction write = nullptr;
  };

  static bool IsEnabled(UText<UTF8> channel);
  // One line, without a line end.
  static void Write(UText<UTF8> channel, UText<UTF8> line);
  // Installs both functions and answers the pair installed before; null functions bring back the
  // defaults.
  static Functions Install(Functions functions);
  // A number that changes with every Install: a component that says a thing only once says it
  // again once its lines go elsewhere (stderr before the log runs, the log after).
  static std::uint64_t Generation();
};
