#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// Lines for the person who runs the service in the console (`-d`) and watches it start: what must
// be seen at once besides the log, such as where the server listens and why it cannot. The service
// gives its run one only in the console run (MyNTService). Threads: as the implementation says.
class ConsoleLines {
 public:
  virtual ~ConsoleLines() = default;
  // One line, given without its line end.
  virtual void PrintLine(UText<UTF8> line) = 0;
};
