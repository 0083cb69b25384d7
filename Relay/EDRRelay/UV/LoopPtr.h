#pragma once
#include <uv.h>

#include <memory>

// The owner of one heap-allocated libuv loop, the event loop of one EDR thread.
// Release: every handle still open on the loop is closed (UV::Close, no callback of its own), the
// loop runs until every close callback has run, then uv_loop_close; the memory is freed only when
// that answered 0. Any other answer is a "critical" line "uv_loop_close failed: {libuv text}" and
// the loop's memory is left alone (a handle still points at it). Never raises.
// Threads: made, run and released on one thread.
namespace UV {

struct LoopRelease {
  void operator()(uv_loop_t* loop) const noexcept;
};
using LoopPtr = std::unique_ptr<uv_loop_t, LoopRelease>;

// A new initialised loop. Raises UVLoopNewFailed without memory, Error when uv_loop_init fails.
LoopPtr NewLoop();
// The release described above, for a loop taken out of its holder; answers uv_loop_close's result.
// Null does nothing and answers 0.
int ReleaseLoop(uv_loop_t* loop) noexcept;

}  // namespace UV
