/*
 * Adds up the last finished walk, what was admitted before the running walk and what was admitted
 * since, then leaves out what requests or addresses already count. BeginWalk and EndWalk move the
 * numbers through these stages, so an admission stays counted until a walk that began after it has
 * ended.
 */
#include "Relay/ReportUpload/Buffer/BufferCounts.h"

#include <algorithm>
#include <initializer_list>

#include "Relay/ReportUpload/Buffer/BufferTreeWalk.h"

BufferCounts::WalkStart BufferCounts::BeginWalk() noexcept {
  // Added, not assigned: a walk that failed before EndWalk left its share here, and that must go
  // on counting.
  earlierFiles_ += admittedFiles_;
  earlierBytes_ += admittedBytes_;
  admittedFiles_ = 0;
  admittedBytes_ = 0;
  return {++walksBegun_};
}

void BufferCounts::EndWalk(const WalkStart&, const BufferTreeWalk& walk) noexcept {
  walkedFiles_ = walk.Files();
  walkedBytes_ = walk.Bytes();
  partialFiles_ = walk.PartialFiles();
  earlierFiles_ = 0;
  earlierBytes_ = 0;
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

namespace {

// Takes `units` off the counts in their order, each as far as it goes.
void TakeOff(std::uint64_t units, std::initializer_list<std::uint64_t*> counts) noexcept {
  for (std::uint64_t* count : counts) {
    const std::uint64_t taken = std::min(units, *count);
    *count -= taken;
    units -= taken;
  }
}

}  // namespace

void BufferCounts::Forget(std::uint64_t files, std::uint64_t bytes) noexcept {
  // With 2 walked, 1 earlier and 3 admitted, forgetting 4 leaves 0, 0 and 2. Units beyond all
  // three are dropped.
  TakeOff(files, {&walkedFiles_, &earlierFiles_, &admittedFiles_});
  TakeOff(bytes, {&walkedBytes_, &earlierBytes_, &admittedBytes_});
}

std::uint64_t BufferCounts::OutsideFiles(std::uint64_t keptFiles) const noexcept {
  const std::uint64_t counted = walkedFiles_ + earlierFiles_ + admittedFiles_;
  // Capped at what is counted, so 5 counted against 4 published and 3 kept gives 0 and not a
  // wrapped number.
  return counted - std::min(counted, publishedFiles_ + keptFiles);
}

std::uint64_t BufferCounts::OutsideBytes(std::uint64_t keptBytes) const noexcept {
  const std::uint64_t counted = walkedBytes_ + earlierBytes_ + admittedBytes_;
  return counted - std::min(counted, publishedBytes_ + keptBytes);
}
