#include "Relay/ReportUpload/Buffer/BufferCounts.h"

#include <algorithm>

#include "Relay/ReportUpload/Buffer/BufferTreeWalk.h"

BufferCounts::WalkStart BufferCounts::BeginWalk() noexcept {
  return {++walksBegun_, admittedFiles_, admittedBytes_};
}

void BufferCounts::EndWalk(const WalkStart& start, const BufferTreeWalk& walk) noexcept {
  walkedFiles_ = walk.Files();
  walkedBytes_ = walk.Bytes();
  partialFiles_ = walk.PartialFiles();
  // Forget may have taken some of them off meanwhile.
  admittedFiles_ -= std::min(admittedFiles_, start.admittedFiles);
  admittedBytes_ -= std::min(admittedBytes_, start.admittedBytes);
}

void BufferCounts::Admit(std::uint64_t files, std::uint64_t bytes) noexcept {
  admittedFiles_ += files;
  admittedBytes_ += bytes;
}

void BufferCounts::Publish(std::uint64_t bytes) noexcept {
  publishedFiles_ += 1;
  publishedBytes_ += bytes;
  Admit(1, bytes);
}

void BufferCounts::Unpublish(std::uint64_t files, std::uint64_t bytes) noexcept {
  publishedFiles_ -= std::min(files, publishedFiles_);
  publishedBytes_ -= std::min(bytes, publishedBytes_);
}

void BufferCounts::Forget(std::uint64_t files, std::uint64_t bytes) noexcept {
  const std::uint64_t walked = std::min(files, walkedFiles_);
  walkedFiles_ -= walked;
  admittedFiles_ -= std::min(files - walked, admittedFiles_);
  const std::uint64_t walkedBytes = std::min(bytes, walkedBytes_);
  walkedBytes_ -= walkedBytes;
  admittedBytes_ -= std::min(bytes - walkedBytes, admittedBytes_);
}

std::uint64_t BufferCounts::OutsideFiles(std::uint64_t keptFiles) const noexcept {
  const std::uint64_t counted = walkedFiles_ + admittedFiles_;
  return counted - std::min(counted, publishedFiles_ + keptFiles);
}

std::uint64_t BufferCounts::OutsideBytes(std::uint64_t keptBytes) const noexcept {
  const std::uint64_t counted = walkedBytes_ + admittedBytes_;
  return counted - std::min(counted, publishedBytes_ + keptBytes);
}
