/*
 * Makes and releases heap timers, leaving their memory to the OwnedHandle functions.
 */
#include "Relay/EDRRelay/UV/TimerPtr.h"

#include "Relay/EDRRelay/UV/Errors.h"
#include "Relay/EDRRelay/UV/OwnedHandle.h"

namespace UV {

void TimerRelease::operator()(uv_timer_t* handle) const noexcept {
  // A timer already closing needs no stop; null falls through to ReleaseOwnedHandle, which ignores
  // it.
  if (handle != nullptr && uv_is_closing(reinterpret_cast<uv_handle_t*>(handle)) == 0) {
    uv_timer_stop(handle);
  }
  ReleaseOwnedHandle(reinterpret_cast<uv_handle_t*>(handle));
}

TimerPtr NewTimer(uv_loop_t* loop, void* userData) {
  uv_timer_t* handle = AllocateHandleOf<uv_timer_t>();
  const int result = uv_timer_init(loop, handle);
  if (result != 0) {
    // The init failed, so uv_close would be wrong here.
    FreeUnusedHandle(reinterpret_cast<uv_handle_t*>(handle));
    throw Error(result);
  }
  handle->data = userData;
  return TimerPtr(handle);
}

}  // namespace UV
