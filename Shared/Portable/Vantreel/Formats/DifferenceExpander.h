#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Formats/DifferenceReceiver.h"

// The DifferenceReceiver that rebuilds a file: inserted bytes go to the output as they come, a skip
// moves the base reader's position without reading, and a copy reads the base from its position
// into the output in Writes of at most 32,768 bytes (through a buffer the expander allocates once).
// Begin and End are passed to the output.
// Failures: NoMoreData from a copy that runs past the end of the base (also after a skip past it);
// the file errors of the base and the output's failures. After a failure the output is not ended;
// the caller discards the partial result.
// Ownership: the base reader (positioned at the start of the base) and the output are borrowed and
// must outlive the expander. Threads: one thread at a time.
class DifferenceExpander : public DifferenceReceiver {
 public:
  static constexpr std::size_t kCopyBufferBytes = 32768;

  DifferenceExpander(FileReader& base, DataReceiver& output);

  void Begin() override { output_->Begin(); }
  void Literal(const char* begin, const char* end) override { output_->Write(begin, end); }
  void Skip(std::uint32_t count) override;
  void Copy(std::uint32_t count) override;
  void End() override { output_->End(); }

 private:
  FileReader* base_;
  DataReceiver* output_;
  std::unique_ptr<char[]> buffer_;
};
