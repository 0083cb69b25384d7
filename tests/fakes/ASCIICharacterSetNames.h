#pragma once
#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"

// Content files and the system default both in US-ASCII: the names a component had before the run
// resolved any, and those of tests that do not turn on a character set.
inline CharacterSetNames ASCIICharacterSetNames() {
  return CharacterSetNames("US-ASCII", "US-ASCII");
}
