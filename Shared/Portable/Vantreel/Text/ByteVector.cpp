/*
 * Replaces or extends the vector's content, first copying input that points into the vector's own
 * storage, since the edit could move or overwrite those bytes while they are read.
 */
#include "Shared/Portable/Vantreel/Text/ByteVector.h"

#include <cstdint>

namespace {

bool LiesIn(const std::vector<char>& vector, UText<UTF8> bytes) {
  // Compared as integers because relational operators on pointers into unrelated blocks have no
  // specified result.
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.begin());
  const auto start = reinterpret_cast<std::uintptr_t>(vector.data());
  return !bytes.IsEmpty() && at >= start && at < start + vector.capacity();
}

}  // namespace

void ByteVector::Assign(UText<UTF8> bytes) {
  if (LiesIn(*this, bytes)) {
    const std::vector<char> copy(bytes.begin(), bytes.end());
    assign(copy.begin(), copy.end());
    return;
  }
  assign(bytes.begin(), bytes.begin() + bytes.Length());
}

void ByteVector::Append(UText<UTF8> bytes) {
  if (LiesIn(*this, bytes)) {
    const std::vector<char> copy(bytes.begin(), bytes.end());
    insert(end(), copy.begin(), copy.end());
    return;
  }
  insert(end(), bytes.begin(), bytes.begin() + bytes.Length());
}
