#include "Shared/Portable/Vantreel/Threads/Errors.h"

#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"

// The out-of-line destructor puts StopRequest's type information in this file, so every program
// that throws a StopRequest links this file and runs the registration below at start-up.
StopRequest::~StopRequest() = default;

namespace {

const bool stopRequestCaptureRegistered = [] {
  RegisterExceptionCaptureOf<StopRequest>();
  return true;
}();

}  // namespace
