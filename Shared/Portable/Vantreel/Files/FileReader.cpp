/*
 * Both read methods go through ReadAt, which calls pread and advances the reader's own position by
 * the bytes it got. ReadSome passes a zero-byte read on, while ReadExactly turns it into an
 * exception.
 */
#include "Shared/Portable/Vantreel/Files/FileReader.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

FileReader::FileReader(WindowsPlatform::FileReadingPath& path, std::uint64_t position) {
  Attach(path, position);
}

void FileReader::Attach(WindowsPlatform::FileReadingPath& path, std::uint64_t position) {
  // Size comes first: if it raises, the former path and position stay in place.
  size_ = path.Size();
  path_ = &path;
  position_ = position;
}

DataReader& FileReader::ReadExactly(char* begin, char* end) {
  // pread may give less than asked. With 10 bytes wanted and 6 left, one pass takes 6 and the next
  // gets 0 and throws.
  while (begin < end) {
    const std::size_t got = ReadAt(begin, end);
    if (got == 0) {
      throw NoMoreData();
    }
    begin += got;
  }
  return *this;
}

void FileReader::ReadSome(MutableByteRange& range) {
  range.position += ReadAt(range.position, range.end);
}

std::size_t FileReader::ReadAt(char* begin, char* end) {
  VYD_REQUIRE(path_ != nullptr);
  if (!(end > begin)) {
    return 0;
  }
  // off_t is signed, so a larger position would not survive the cast below.
  if (position_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw FileSeekError(path_->Location(), 0);
  }
  const ssize_t got = RetryOnInterrupt([&] {
    return pread(path_->Descriptor(), begin, static_cast<std::size_t>(end - begin),
                 static_cast<off_t>(position_));
  });
  if (got < 0) {
    ThrowFileReadError(path_->Location(), static_cast<std::uint32_t>(errno));
  }
  position_ += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}
