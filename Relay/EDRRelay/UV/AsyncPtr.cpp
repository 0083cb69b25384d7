/*
 * Makes and releases async handles on the heap, where their memory can outlast the owner until
 * libuv has closed them.
 */
#include "Relay/EDRRelay/UV/AsyncPtr.h"

#include "Relay/EDRRelay/UV/Errors.h"
#include "Relay/EDRRelay/UV/OwnedHandle.h"

namespace UV {

void AsyncRelease::operator()(uv_async_t* handle) const noexcept {
  ReleaseOwnedHandle(reinterpret_cast<uv_handle_t*>(handle));
}

AsyncPtr NewAsync(uv_loop_t* loop, AsyncCallback callback, void* userData) {
  uv_async_t* handle = AllocateHandleOf<uv_async_t>();
  const int result = uv_async_init(loop, handle, callback);
  if (result != 0) {
    // Not handed to an AsyncPtr, whose release would treat the handle as an initialised one.
    FreeUnusedHandle(reinterpret_cast<uv_handle_t*>(handle));
    throw Error(result);
  }
  handle->data = userData;
  return AsyncPtr(handle);
}

}  // namespace UV
