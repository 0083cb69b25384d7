#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/Server/AsyncDataWriter.h"

// The source of one answer's bytes for a response sender: the sender offers it one throttle
// allowance at a time and the reader hands over what the writer takes.
// Threads: the service thread.
class AsyncDataReader {
 public:
  virtual ~AsyncDataReader() = default;
  // No byte of the answer is left to write.
  virtual bool IsDone() = 0;
  // Hands at most `maxBytes` from the current position to the writer, advances by what the writer
  // took and answers that count. Raises the writer's failures and the source's (a file's read
  // errors).
  virtual std::uint32_t Read(AsyncDataWriter& writer, std::uint32_t maxBytes) = 0;
  // Done, and every byte the answer announced went out: false for an answer cut short (its file
  // shrank while it was sent), whose connection must not carry another answer.
  virtual bool IsComplete() { return IsDone(); }
};
