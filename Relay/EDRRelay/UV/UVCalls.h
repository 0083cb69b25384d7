#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

// The libuv calls of the EDR relay, one wrapper each: a call that answers 0 returns normally, any
// other answer raises UV::Error with libuv's text for it. Handles belong to the loop that made them
// and are used on its thread only; UV::AsyncSend is the one call made from other threads. Callbacks
// handed to libuv must not raise (the types ask for noexcept): they keep a failure and act on it
// after the call returns, or log it.
namespace UV {

using GetAddrInfoCallback = void (*)(uv_getaddrinfo_t*, int, addrinfo*) noexcept;
using PollCallback = void (*)(uv_poll_t*, int, int) noexcept;
using AllocCallback = void (*)(uv_handle_t*, std::size_t, uv_buf_t*) noexcept;
using ReadCallback = void (*)(uv_stream_t*, ssize_t, const uv_buf_t*) noexcept;
using ShutdownCallback = void (*)(uv_shutdown_t*, int) noexcept;
using TimerCallback = void (*)(uv_timer_t*) noexcept;
using ConnectCallback = void (*)(uv_connect_t*, int) noexcept;
using WriteCallback = void (*)(uv_write_t*, int) noexcept;
using CloseCallback = void (*)(uv_handle_t*) noexcept;

void GetAddrInfo(uv_loop_t* loop, uv_getaddrinfo_t* request, GetAddrInfoCallback callback,
                 const char* node, const char* service, const addrinfo* hints);
void PollStart(uv_poll_t* handle, int events, PollCallback callback);
void ReadStart(uv_stream_t* stream, AllocCallback allocate, ReadCallback read);
void ReadStop(uv_stream_t* stream);
void AsyncSend(uv_async_t* handle);
void Shutdown(uv_shutdown_t* request, uv_stream_t* stream, ShutdownCallback callback);
// A timer that fires once, `timeout` microseconds from the loop's time, passed to libuv in whole
// milliseconds (the rest dropped: 999 µs is due at once).
void TimerStart(uv_timer_t* timer, TimerCallback callback, std::int64_t timeout);
void TimerStop(uv_timer_t* timer);
void TcpConnect(uv_connect_t* request, uv_tcp_t* handle, const sockaddr* address,
                ConnectCallback callback);
void TcpInit(uv_loop_t* loop, uv_tcp_t* handle);
// The handle takes the connected socket; -1 raises "bad file descriptor".
void TcpOpen(uv_tcp_t* handle, int socket);
void Write(uv_write_t* request, uv_stream_t* stream, const uv_buf_t buffers[], unsigned count,
           WriteCallback callback);

// Closes the handle with the callback (may be null), unless it is closing or closed already, in
// which case nothing happens and the callback is not called. Never raises.
void Close(uv_handle_t* handle, CloseCallback callback) noexcept;

}  // namespace UV
