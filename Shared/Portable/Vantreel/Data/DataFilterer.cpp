/*
 * Pumps each block through the filter and a stack buffer into the next receiver, then drains the
 * filter at the end.
 */
#include "Shared/Portable/Vantreel/Data/DataFilterer.h"

void DataFilterer::Begin() { next_->Begin(); }

void DataFilterer::Write(const char* begin, const char* end) {
  if (!(end > begin)) {
    return;
  }
  ConstByteRange input(begin, end);
  char buffer[kBufferBytes];
  // Through HexEncoder, 1,500 bytes become 3,000 digits, sent on as Writes of 1,024, 1,024 and
  // 952.
  do {
    MutableByteRange output(buffer, buffer + kBufferBytes);
    filter_->Filter(input, output);
    next_->Write(buffer, output.position);
  } while (!input.IsEmpty());
}

void DataFilterer::End() {
  char buffer[kBufferBytes];
  while (!filter_->IsFlushed()) {
    MutableByteRange output(buffer, buffer + kBufferBytes);
    filter_->Flush(output);
    next_->Write(buffer, output.position);
  }
  next_->End();
}
