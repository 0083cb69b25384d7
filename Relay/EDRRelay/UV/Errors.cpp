/*
 * Turns a libuv result code into an exception carrying uv_strerror's text.
 */
#include "Relay/EDRRelay/UV/Errors.h"

#include <uv.h>

namespace UV {

Error::Error(int result) : ExceptionPL(uv_strerror(result)) {}

}  // namespace UV
