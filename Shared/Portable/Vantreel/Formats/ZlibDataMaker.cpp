/*
 * Pumps blocks through a zlib filter into the next receiver, using a small buffer that is emptied
 * after each pass.
 */
#include "Shared/Portable/Vantreel/Formats/ZlibDataMaker.h"

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"

namespace {

constexpr std::size_t kPassBytes = 1024;

}  // namespace

void ZlibDataMaker::Begin() {
  VYD_REQUIRE(next_ != nullptr);
  next_->Begin();
}

void ZlibDataMaker::Write(const char* begin, const char* end) {
  ConstByteRange input(begin, end);
  char buffer[kPassBytes];
  // One pass may leave input over when the output fills, hence the loop.
  while (!input.IsEmpty() && !filter_.IsFlushed()) {
    MutableByteRange output(buffer, buffer + kPassBytes);
    filter_.Filter(input, output);
    if (output.position != buffer) {
      next_->Write(buffer, output.position);
    }
  }
}

void ZlibDataMaker::End() {
  char buffer[kPassBytes];
  // Ends by completion or by Flush throwing: 2,500 pending bytes leave as 1,024, 1,024 and 452.
  while (!filter_.IsFlushed()) {
    MutableByteRange output(buffer, buffer + kPassBytes);
    filter_.Flush(output);
    next_->Write(buffer, output.position);
  }
  next_->End();
}
