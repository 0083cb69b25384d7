#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"

// Reads one part of a file list's body: of its headers only Content-Type counts. The body of a
// part without one, or of type text/plain, is an entry block and goes to the entry lines; the body
// of any other type is ignored.
// Ownership: borrows the entry lines, which must outlive the maker. Threads: one at a time.
class FileListPartMaker : public MessageReceiver {
 public:
  FileListPartMaker() noexcept { contentTypeMaker_.SetTarget(contentType_); }
  FileListPartMaker(const FileListPartMaker&) = delete;
  FileListPartMaker& operator=(const FileListPartMaker&) = delete;

  void SetEntryLines(LineReceiver& entries) noexcept { entries_ = &entries; }

  void Begin(std::uint64_t) override { contentType_.Reset(); }
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t) override {}

 private:
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeMaker_;
  LineReceiver* entries_ = nullptr;
};
