/*
 * Turns libuv's result codes into exceptions by passing each answer through Check; Close alone has
 * no result to check. For the asynchronous calls this covers only the start: a connect, write or
 * lookup that fails later reports it through the status given to its callback.
 */
#include "Relay/EDRRelay/UV/UVCalls.h"

#include "Relay/EDRRelay/UV/Errors.h"

namespace UV {
namespace {

void Check(int result) {
  if (result != 0) {
    throw Error(result);
  }
}

}  // namespace

void GetAddrInfo(uv_loop_t* loop, uv_getaddrinfo_t* request, GetAddrInfoCallback callback,
                 const char* node, const char* service, const addrinfo* hints) {
  Check(uv_getaddrinfo(loop, request, callback, node, service, hints));
}

void PollStart(uv_poll_t* handle, int events, PollCallback callback) {
  Check(uv_poll_start(handle, events, callback));
}

void ReadStart(uv_stream_t* stream, AllocCallback allocate, ReadCallback read) {
  Check(uv_read_start(stream, allocate, read));
}

void ReadStop(uv_stream_t* stream) { Check(uv_read_stop(stream)); }

// Sends made before the loop wakes may be merged into one callback, so the receiver must handle
// all pending work each time.
void AsyncSend(uv_async_t* handle) { Check(uv_async_send(handle)); }

void Shutdown(uv_shutdown_t* request, uv_stream_t* stream, ShutdownCallback callback) {
  Check(uv_shutdown(request, stream, callback));
}

void TimerStart(uv_timer_t* timer, TimerCallback callback, std::int64_t timeout) {
  // A negative timeout becomes 0, since the unsigned cast would turn it into an enormous wait;
  // 1,999 gives 1. The last 0 means no repeat.
  Check(uv_timer_start(timer, callback,
                       timeout < 0 ? 0 : static_cast<std::uint64_t>(timeout / 1000), 0));
}

void TimerStop(uv_timer_t* timer) { Check(uv_timer_stop(timer)); }

void TcpConnect(uv_connect_t* request, uv_tcp_t* handle, const sockaddr* address,
                ConnectCallback callback) {
  Check(uv_tcp_connect(request, handle, address, callback));
}

void TcpInit(uv_loop_t* loop, uv_tcp_t* handle) { Check(uv_tcp_init(loop, handle)); }

void TcpOpen(uv_tcp_t* handle, int socket) { Check(uv_tcp_open(handle, socket)); }

void Write(uv_write_t* request, uv_stream_t* stream, const uv_buf_t buffers[], unsigned count,
           WriteCallback callback) {
  Check(uv_write(request, stream, buffers, count, callback));
}

void Close(uv_handle_t* handle, CloseCallback callback) noexcept {
  // uv_close must not be called twice on a handle.
  if (uv_is_closing(handle) == 0) {
    uv_close(handle, callback);
  }
}

}  // namespace UV
