#pragma once
#include <cstdint>

// The calls into which a DifferenceMaker turns a difference stream: a stream rebuilds a new version
// of a file from its previous version (the base) by inserting bytes carried in the stream,
// skipping bytes of the base and copying bytes of the base, which is read strictly forward.
// Ownership and threads: those of the implementation; the maker calls from the thread that writes
// into it.
class DifferenceReceiver {
 public:
  virtual ~DifferenceReceiver() = default;

  // A stream starts.
  virtual void Begin() {}
  // Bytes to insert, borrowed for the call; one insertion may arrive in several pieces.
  virtual void Literal(const char* begin, const char* end) = 0;
  // Moves the base position forward by `count` bytes.
  virtual void Skip(std::uint32_t count) = 0;
  // Copies `count` base bytes from the base position to the output and moves past them.
  virtual void Copy(std::uint32_t count) = 0;
  // The stream ended well formed.
  virtual void End() {}
};
