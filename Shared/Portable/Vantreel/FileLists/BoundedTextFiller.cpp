/*
 * Appends filtered bytes to the borrowed field and moves its length to where the filter stopped
 * writing.
 */
#include "Shared/Portable/Vantreel/FileLists/BoundedTextFiller.h"

void BoundedTextFiller::Write(const char* begin, const char* end) {
  if (*length_ >= capacity_) {
    return;
  }
  MutableByteRange room(bytes_ + *length_, bytes_ + capacity_);
  filter_->FilterRange(UText<UTF8>(begin, end), room);
  *length_ = static_cast<std::uint32_t>(room.position - bytes_);
}
