/*
 * Serves reads from the returned bytes first and turns to the inner reader only when the range
 * still has room.
 */
#include "Shared/Portable/Vantreel/Data/PushBackDataReader.h"

#include "Shared/Portable/Vantreel/Data/Errors.h"

void PushBackDataReader::PushBack(const char* begin, const char* end) {
  const ConstByteRange bytes(begin, end);
  // Checked before Append, so an overflow leaves the bytes pushed earlier as they were.
  if (bytes.Length() > pushed_.Room()) {
    throw PushBackBufferOverflow();
  }
  pushed_.Append(bytes);
}

void PushBackDataReader::Rewind() {
  inner_->Rewind();
  pushed_.Clear();
}

bool PushBackDataReader::TakePushedBytes(MutableByteRange& range) noexcept {
  if (!pushed_.IsEmpty()) {
    ConstByteRange source = pushed_.Data();
    CopyBytesIntoRange(range, source);
    // The copy moved source.begin forward, so its distance from the buffer's unchanged start is
    // the count to consume.
    pushed_.Consume(static_cast<std::size_t>(source.begin - pushed_.Data().begin));
  }
  return !range.IsFull();
}

DataReader& PushBackDataReader::ReadExactly(char* begin, char* end) {
  MutableByteRange range(begin, end);
  if (TakePushedBytes(range)) {
    inner_->ReadExactly(range.position, range.end);
  }
  return *this;
}

void PushBackDataReader::ReadSome(MutableByteRange& range) {
  if (TakePushedBytes(range)) {
    inner_->ReadSome(range);
  }
}
