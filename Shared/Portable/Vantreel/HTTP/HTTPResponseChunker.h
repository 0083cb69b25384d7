#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// The chunked framing of a response body: small blocks are gathered in a 1,024-byte buffer; a block
// that does not fit in the room left leaves at once, together with the gathered bytes, as one chunk
// (size in lower-case hex without leading zeros, CR LF, bytes, CR LF), so a block is never split.
// End writes what is gathered as a last chunk, then "0\r\n\r\n". Begin empties the buffer; the
// output's own Begin and End are never called (the writer frames the whole response). Ownership:
// the output is borrowed and must outlive the chunker.
class HTTPResponseChunker : public DataReceiver {
 public:
  static constexpr std::size_t kBufferBytes = 1024;

  HTTPResponseChunker() noexcept = default;
  explicit HTTPResponseChunker(DataReceiver& output) noexcept : output_(&output) {}
  void SetOutput(DataReceiver& output) noexcept { output_ = &output; }

  void Begin() override { filled_ = 0; }
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  // One chunk of the gathered bytes followed by [begin, end).
  void WriteChunk(const char* begin, const char* end);

  DataReceiver* output_ = nullptr;
  char buffer_[kBufferBytes];
  std::size_t filled_ = 0;
};
