#pragma once
#include <cstdint>

#include "Relay/ReportUpload/Store/ResultArchiveReceiver.h"
#include "Shared/Portable/Vantreel/Data/DataAppender.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Writes a result archive (ResultArchiveReceiver.h) into an output receiver: Begin and End are the
// output's, BeginSection writes the section head and returns a receiver whose Writes go straight to
// the output (its Begin and End do nothing). The caller writes exactly the length it declared;
// nothing here checks it. Failures are the output's.
// Ownership: borrows the output, which must outlive the writer. Threads: the caller's.
class ResultArchiveWriter : public ResultArchiveReceiver {
 public:
  explicit ResultArchiveWriter(DataReceiver& output) noexcept : output_(&output) {}

  void Begin() override { output_->Begin(); }
  DataReceiver& BeginSection(std::uint64_t contentLength) override;
  void End() override { output_->End(); }

 private:
  DataReceiver* output_;
  DataAppender section_;
};

// One section holding the whole file: its size now is the declared length, and exactly that many
// bytes are streamed, so a file that changes meanwhile fails the archive instead of corrupting it
// (a file cut short raises FileReadingLoopEndOfFileError; bytes added later are not sent). A
// missing file raises FileItemError before anything is written; read errors pass through.
void AddFileSection(ResultArchiveReceiver& archive, const FileLocation& file);
// One section holding the text's bytes.
void AddTextSection(ResultArchiveReceiver& archive, UText<UTF8> text);
