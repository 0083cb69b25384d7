#pragma once
#include <uv.h>

#include <cstddef>
#include <cstdint>

// One side of a tunnel (EDRConnection): the client's socket or the endpoint's (the parent's, the
// proxy's). Its TCP handle is on the heap, made when the side is opened and freed when its close
// ends; its read buffer grows while reads fill it (64 KiB doubling up to 1 MiB) and falls back to
// 64 KiB after a read that does not. Reading stops while the bytes read are being written to the
// peer, so each direction has at most one buffer in flight. Threads: the EDR thread's own.
struct EDRStream {
  static constexpr std::size_t kFirstReadBytes = 64 * 1024;
  static constexpr std::size_t kMostReadBytes = 1024 * 1024;

  explicit EDRStream(const char* streamName) noexcept : name(streamName) {}

  bool IsOpen() const noexcept { return handle != nullptr; }
  uv_stream_t* Stream() const noexcept { return reinterpret_cast<uv_stream_t*>(handle); }
  // The next read's size after a read of `count` bytes into a buffer of `size`.
  void NoteRead(std::size_t count, std::size_t size) noexcept {
    nextReadBytes = count < size ? kFirstReadBytes
                                 : (size * 2 > kMostReadBytes ? kMostReadBytes : size * 2);
  }

  const char* name;
  uv_tcp_t* handle = nullptr;
  bool readDone = false;
  bool writeDone = false;
  // The side is being read from (between ReadStart and ReadStop).
  bool reading = false;
  // Bytes received from this side.
  std::uint64_t byteCount = 0;
  std::size_t nextReadBytes = kFirstReadBytes;
  uv_shutdown_t shutdownRequest{};
  EDRStream* peer = nullptr;
};
