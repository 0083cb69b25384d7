#pragma once
#include <uv.h>

#include <memory>

// The owner of one heap-allocated libuv timer handle, whose user data is the object given when it
// was made. Release: the user data is cleared, the timer stopped, then the handle is closed and
// freed as AsyncPtr's is. Never raises. Threads: the loop's thread.
namespace UV {

struct TimerRelease {
  void operator()(uv_timer_t* handle) const noexcept;
};
using TimerPtr = std::unique_ptr<uv_timer_t, TimerRelease>;

// A timer on the loop; raises Error when uv_timer_init fails (the memory is freed).
TimerPtr NewTimer(uv_loop_t* loop, void* userData);

}  // namespace UV
