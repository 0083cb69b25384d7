#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"

// A road's line about a parent setting that it cannot use ("parent relay URL is not set", "no
// parent relay configured"), said once for each value of the setting: a road that reads its
// setting at every attempt, however often the attempts come (a task that its scheduler runs back
// to back), says the line the first time it meets a value, and again only after the setting held
// another value (SayFor with another, or Forget when the road found the setting usable).
// Threads: any number at once; no lock is held while the line is written.
class ParentSettingLine {
 public:
  // The line and its channel; the texts are copied.
  ParentSettingLine(UText<UTF8> channel, UText<UTF8> line);
  ParentSettingLine(const ParentSettingLine&) = delete;
  ParentSettingLine& operator=(const ParentSettingLine&) = delete;

  // The setting holds `value`, which the road cannot use: writes the line unless it was written
  // for this value last.
  void SayFor(UText<UTF8> value);
  // The setting holds a value that the road uses.
  void Forget();

 private:
  std::string channel_;
  std::string line_;
  // The value the line was last written for (kept 1); none since a Forget.
  SaidOnce<> saidFor_{1};
};
