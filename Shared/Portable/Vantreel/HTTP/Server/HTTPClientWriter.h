#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/Server/ClientWriter.h"

class HTTPPlugInInterface;

// The ClientWriter of a plug-in's request: writes go into the interface's output buffer (flushed
// when full and at the end of the request), reads come from its body reader. The server's stop
// (HTTPPlugInAbortException) passes through; every other failure (the time-out, a client that is
// gone) becomes a false result. Bytes written this way are the whole answer, status line included,
// and such an answer never keeps the connection for a next request; its head says so when the
// interface requires the close (RequiresClose).
// Ownership: borrows the interface, which must outlive it. Threads: the request's thread.
class HTTPClientWriter : public ClientWriter {
 public:
  explicit HTTPClientWriter(HTTPPlugInInterface& interface) noexcept : interface_(interface) {}

  bool WriteAll(ConstByteRange bytes) override;
  // Reads until at least one byte came. False with a count of 0 at once when the body has no byte
  // left.
  bool ReadSome(char* begin, char* end, std::size_t& count) override;
  void Finish(std::int32_t, UText<UTF8>) override {}
  bool RequiresClose() const override;
  void CheckForStop() override;

 private:
  HTTPPlugInInterface& interface_;
};
