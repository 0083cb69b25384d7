/*
 * Passes reads to body_ until isUseless_ answers true, then throws with range untouched.
 */
#include "Shared/Portable/Vantreel/Holds/UsefulWorkReader.h"

#include "Shared/Portable/Vantreel/Holds/Errors.h"

void UsefulWorkReader::ReadSome(MutableByteRange& range) {
  if (isUseless_()) {
    throw HoldEnded();
  }
  body_.ReadSome(range);
}
