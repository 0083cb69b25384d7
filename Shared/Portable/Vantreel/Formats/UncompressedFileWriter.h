#pragma once
#include "Shared/Portable/Vantreel/Formats/ContainerFileWriter.h"

// Writes its stream as a "##SN001" container (ContainerFileWriter.h): the content is passed to the
// target unchanged. May be begun again after End.
class UncompressedFileWriter : public ContainerFileWriter {
 public:
  UncompressedFileWriter() noexcept : ContainerFileWriter(kStoredContainerTag) {}

 protected:
  void WriteContent(const char* begin, const char* end) override { Target().Write(begin, end); }
};
