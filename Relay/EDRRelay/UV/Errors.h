#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"

// Failures of the libuv layer. Every wrapped call raises Error for a non-zero result; releases
// never raise.
namespace UV {

// A libuv call answered an error code; the message is libuv's text for it ("bad file descriptor").
// The code itself is not kept.
class Error : public ExceptionPL {
 public:
  explicit Error(int result);
};

// The memory for a new loop could not be had. No data; the message is the class name.
class UVLoopNewFailed : public DebuggableException {};

}  // namespace UV
