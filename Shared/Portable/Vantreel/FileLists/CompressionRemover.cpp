/*
 * Holds back the start of a document until its tag can be compared, then sends the whole stream
 * along one route, through an inflater or straight on.
 */
#include "Shared/Portable/Vantreel/FileLists/CompressionRemover.h"

#include <algorithm>
#include <cstring>

void CompressionRemover::Begin() {
  current_ = nullptr;
  prefixLength_ = 0;
  inflater_.reset();
}

void CompressionRemover::Write(const char* begin, const char* end) {
  if (current_ == nullptr) {
    // Writes of 5 and 10 bytes give 5 and 7 to the prefix; the last 3 go on below.
    const std::size_t n = std::min<std::size_t>(end - begin, sizeof prefix_ - prefixLength_);
    std::memcpy(prefix_ + prefixLength_, begin, n);
    prefixLength_ += n;
    begin += n;
    if (prefixLength_ < sizeof prefix_) {
      return;
    }
    if (std::memcmp(prefix_, kCompressedContainerTag, kContainerTagBytes) == 0) {
      inflater_.emplace();
      inflater_->Attach(*next_);
      current_ = &*inflater_;
      current_->Begin();
    } else {
      current_ = next_;
      current_->Begin();
      // The held bytes belong to the content here, so they are replayed first.
      current_->Write(prefix_, prefix_ + prefixLength_);
    }
  }
  current_->Write(begin, end);
}

void CompressionRemover::End() {
  if (current_ == nullptr) {
    next_->Begin();
    next_->Write(prefix_, prefix_ + prefixLength_);
    next_->End();
    return;
  }
  current_->End();
}
