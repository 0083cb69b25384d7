#pragma once
#include <uv.h>

#include <memory>

// The owner of one heap-allocated libuv async handle (the wake-up of an EDR thread's loop), whose
// user data is the object given when it was made. Release: the user data is cleared (a callback
// that libuv still delivers finds it empty and does nothing), then the handle is closed and freed
// when its loop next runs, or at once when the loop's release closed it already (LoopPtr.h).
// Never raises. Threads: the loop's thread, except UV::AsyncSend.
namespace UV {

using AsyncCallback = void (*)(uv_async_t* handle) noexcept;

struct AsyncRelease {
  void operator()(uv_async_t* handle) const noexcept;
};
using AsyncPtr = std::unique_ptr<uv_async_t, AsyncRelease>;

// An async handle on the loop; raises Error when uv_async_init fails (the memory is freed).
AsyncPtr NewAsync(uv_loop_t* loop, AsyncCallback callback, void* userData);

}  // namespace UV
