#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/DataWriter.h"

// A receiver that hands every block to a writer (a FileWriter, for instance); Begin and End do
// nothing. Ownership: borrows the writer, which must outlive the stream. Threads: one at a time.
class FileDataReceiver : public DataReceiver {
 public:
  explicit FileDataReceiver(DataWriter& writer) noexcept : writer_(&writer) {}

  void Begin() override {}
  void Write(const char* begin, const char* end) override { writer_->Write(begin, end); }
  void End() override {}

 private:
  DataWriter* writer_;
};
