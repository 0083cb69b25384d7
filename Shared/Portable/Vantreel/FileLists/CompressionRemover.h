#pragma once
#include <cstddef>
#include <optional>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/ZlibDataMaker.h"

// The first stage of a file-list reader: a document in a compressed container ("##SC001" and a
// zero byte in its first 12 bytes) reaches the next stage inflated, without its 12-byte header (the
// checksum is not looked at); every other document, a stored "##SN001" container included, reaches
// it unchanged. The next stage is begun once the first 12 bytes are known (or at End for a shorter
// document). Failures: ZlibError for a corrupt or cut compressed stream; the next stage's pass
// through. Each Begin starts a new document with a new inflater.
// Ownership: borrows the next stage, which must outlive the remover. Threads: one at a time.
class CompressionRemover : public DataReceiver {
 public:
  explicit CompressionRemover(DataReceiver& next) noexcept : next_(&next) {}

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  DataReceiver* next_;
  DataReceiver* current_ = nullptr;  // the stage the content goes to, once decided
  char prefix_[kContainerHeaderBytes];
  std::size_t prefixLength_ = 0;
  std::optional<ZlibDecompressingDataMaker> inflater_;
};
