#pragma once
#include <cstddef>
#include <memory>

#include "Shared/Portable/Vantreel/Formats/ContainerFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"

// Writes its stream as a "##SC001" container (ContainerFileWriter.h): the content is deflated by a
// ZlibCompressor of its own into an output buffer of kOutputBytes, which goes to the target each
// time it is full (a file gets whole blocks, not a write per kilobyte), and End writes the rest of
// the zlib stream before the checksum is patched. Serves one stream (the compressor is never
// reset). Failures: those of the target or the file, ZlibError for a zlib fault.
class CompressedFileWriter : public ContainerFileWriter {
 public:
  static constexpr std::size_t kOutputBytes = 65536;

  CompressedFileWriter();

 protected:
  void WriteContent(const char* begin, const char* end) override;
  void FinishContent() override;

 private:
  // Hands the buffered output to the target.
  void WriteOutput();

  ZlibCompressor compressor_;
  std::unique_ptr<char[]> output_;
  std::size_t held_ = 0;
};
