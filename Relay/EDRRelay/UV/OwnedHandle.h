#pragma once
#include <uv.h>

#include <cstddef>
#include <new>

// The heap memory behind the holders' handles (AsyncPtr, TimerPtr). A holder's handle is closed
// by its holder or by the release of its loop (LoopPtr), never by anyone else.
namespace UV {

// A zeroed handle of `bytes` bytes, counted as live until it is freed.
uv_handle_t* AllocateHandle(std::size_t bytes);
// Releases a holder's handle: when the loop's release closed it already, frees it now; otherwise
// closes it with a callback that frees it, so that it goes when its loop next runs (or is
// released). Never raises.
void ReleaseOwnedHandle(uv_handle_t* handle) noexcept;
// Frees a handle that libuv never took (its init failed).
void FreeUnusedHandle(uv_handle_t* handle) noexcept;
// Handles allocated and not yet freed, in the whole process.
int LiveHandleCountForTest() noexcept;

template <class Handle>
Handle* AllocateHandleOf() {
  return reinterpret_cast<Handle*>(AllocateHandle(sizeof(Handle)));
}

}  // namespace UV
