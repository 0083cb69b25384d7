/*
 * Allocates and frees the zeroed memory behind libuv handles, keeping a process-wide count that
 * goes up after calloc succeeds and down at each free.
 */
#include "Relay/EDRRelay/UV/OwnedHandle.h"

#include <atomic>
#include <cstdlib>

namespace UV {
namespace {

// Relaxed order is enough: the number guards no other memory.
std::atomic<int> liveHandles{0};

void FreeHandle(uv_handle_t* handle) noexcept {
  std::free(handle);
  liveHandles.fetch_sub(1, std::memory_order_relaxed);
}

void FreeOnClose(uv_handle_t* handle) noexcept { FreeHandle(handle); }

}  // namespace

uv_handle_t* AllocateHandle(std::size_t bytes) {
  void* memory = std::calloc(1, bytes);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  liveHandles.fetch_add(1, std::memory_order_relaxed);
  return static_cast<uv_handle_t*>(memory);
}

void ReleaseOwnedHandle(uv_handle_t* handle) noexcept {
  if (handle == nullptr) {
    return;
  }
  // Cleared on both paths, so a close still pending leaves no pointer to the user's object.
  handle->data = nullptr;
  if (uv_is_closing(handle) != 0) {
    // Closed by the release of its loop, whose close callbacks have all run.
    FreeHandle(handle);
  } else {
    uv_close(handle, FreeOnClose);
  }
}

void FreeUnusedHandle(uv_handle_t* handle) noexcept { FreeHandle(handle); }

int LiveHandleCountForTest() noexcept { return liveHandles.load(std::memory_order_relaxed); }

}  // namespace UV
