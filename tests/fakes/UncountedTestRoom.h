#pragma once
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"

// The room of the databases a test opens for itself (to set up or read back what the code under
// test keeps): their writes take nothing.
inline WriteRoom& UncountedTestRoom() {
  static WriteRoom::Uncounted room;
  return room;
}
