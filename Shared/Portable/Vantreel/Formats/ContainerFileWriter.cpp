/*
 * Frames the content of a subclass with a tag and a checksum field. The checksum is known only at
 * the end, so Begin reserves its four bytes and End fills them in when a file is attached.
 */
#include "Shared/Portable/Vantreel/Formats/ContainerFileWriter.h"

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"

void ContainerFileWriter::AttachFile(WindowsPlatform::FileWritingPath& file,
                                     std::uint64_t startOffset, WriteRoom& room) noexcept {
  sink_.emplace(room);
  sink_->SetTarget(file, startOffset);
  target_ = &*sink_;
  file_ = &file;
  fileOffset_ = startOffset;
}

void ContainerFileWriter::SetTarget(DataReceiver& target) noexcept {
  target_ = &target;
  // Clearing the file keeps End from patching a file attached earlier.
  file_ = nullptr;
}

void ContainerFileWriter::Begin() {
  VYD_REQUIRE(target_ != nullptr);
  checksum_.Begin();
  target_->Begin();
  target_->Write(tag_, tag_ + kContainerTagBytes);
  const char zeros[4] = {};
  target_->Write(zeros, zeros + sizeof zeros);
}

void ContainerFileWriter::Write(const char* begin, const char* end) {
  // Runs before WriteContent, so the checksum covers the uncompressed bytes.
  checksum_.Write(begin, end);
  if (end > begin) {
    WriteContent(begin, end);
  }
}

void ContainerFileWriter::End() {
  checksum_.End();
  // Comes before the patch, so a failure while finishing leaves the field zero.
  FinishContent();
  if (file_ != nullptr) {
    char field[4];
    WriteBigEndian32(MutableByteRange(field, field + sizeof field), ~checksum_.Register());
    FileWriter(*file_, fileOffset_ + kContainerTagBytes).Write(field, field + sizeof field);
  }
  target_->End();
}
