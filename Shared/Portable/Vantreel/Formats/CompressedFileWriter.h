#pragma once
#include "Shared/Portable/Vantreel/Formats/ContainerFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"

// Writes its stream as a "##SC001" container (ContainerFileWriter.h): the content is deflated by a
// ZlibCompressor of its own through a 1,024-byte stack buffer per pass, and End writes the rest of
// the zlib stream before the checksum is patched. Serves one stream (the compressor is never
// reset). Failures: those of the target or the file, ZlibError for a zlib fault.
class CompressedFileWriter : public ContainerFileWriter {
 public:
  CompressedFileWriter() noexcept : ContainerFileWriter(kCompressedContainerTag) {}

 protected:
  void WriteContent(const char* begin, const char* end) override;
  void FinishContent() override;

 private:
  ZlibCompressor compressor_;
};
