#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Data/ByteBuffer.h"
#include "Shared/Portable/Vantreel/Data/DataReader.h"

// A DataReader over another reader that can be given bytes back: a parser that read too far pushes
// the surplus back, and the next reads return the pushed bytes, in the order they were pushed,
// before any further byte of the inner reader.
// Ownership: borrows the inner reader, which must outlive this one. Threads: one at a time.
class PushBackDataReader : public DataReader {
 public:
  static constexpr std::size_t kPushBackBytes = 1024;

  explicit PushBackDataReader(DataReader& inner) noexcept : inner_(&inner) {}
  PushBackDataReader(const PushBackDataReader&) = delete;
  PushBackDataReader& operator=(const PushBackDataReader&) = delete;

  // Appends the bytes after those already pushed back. Raises PushBackBufferOverflow, keeping
  // nothing of them, when they do not fit in what is left of the 1,024-byte buffer.
  void PushBack(const char* begin, const char* end);

  // Rewinds the inner reader and forgets the pushed-back bytes.
  void Rewind() override;
  bool AtEnd() override { return !HasData(); }
  // Pushed-back bytes remain, or the inner reader has data.
  bool HasData() override { return !pushed_.IsEmpty() || inner_->HasData(); }
  // Pushed-back bytes first, then the inner reader's ReadExactly for the rest (NoMoreData when it
  // ends first).
  DataReader& ReadExactly(char* begin, char* end) override;
  // Pushed-back bytes first; when they do not fill the range, the inner reader's ReadSome follows.
  void ReadSome(MutableByteRange& range) override;

 private:
  // Moves pushed-back bytes into the range; returns true when the range still has room.
  bool TakePushedBytes(MutableByteRange& range) noexcept;

  DataReader* inner_;
  char buffer_[kPushBackBytes];
  ByteBuffer pushed_{buffer_, buffer_ + kPushBackBytes};
};
