/*
 * Applies skip and copy operations to a base file whose read position carries over from one
 * operation to the next.
 */
#include "Shared/Portable/Vantreel/Formats/DifferenceExpander.h"

#include <algorithm>
#include <limits>

DifferenceExpander::DifferenceExpander(FileReader& base, DataReceiver& output)
    : base_(&base), output_(&output), buffer_(std::make_unique<char[]>(kCopyBufferBytes)) {}

void DifferenceExpander::Skip(std::uint32_t count) {
  const std::uint64_t position = base_->Position();
  // The skip is capped so the position stops at the 64-bit maximum instead of wrapping to the
  // start.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - position;
  base_->SetPosition(position + std::min<std::uint64_t>(count, room));
}

void DifferenceExpander::Copy(std::uint32_t count) {
  // A copy of 70000 bytes runs as 32768, 32768 and 4464.
  while (count != 0) {
    const std::uint32_t piece =
        static_cast<std::uint32_t>(std::min<std::size_t>(count, kCopyBufferBytes));
    base_->ReadExactly(buffer_.get(), buffer_.get() + piece);
    output_->Write(buffer_.get(), buffer_.get() + piece);
    count -= piece;
  }
}
