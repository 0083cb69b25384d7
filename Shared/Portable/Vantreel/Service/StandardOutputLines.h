#pragma once
#include "Shared/Portable/Vantreel/Service/ConsoleLines.h"

// Console lines on standard output, where the console run's own texts go ("Debugging {name}."):
// each line ended and flushed at once. Threads: any; a line is written in one call, so the lines
// of several threads never mix.
class StandardOutputLines final : public ConsoleLines {
 public:
  void PrintLine(UText<UTF8> line) override;
};
