/*
 * Turns a block into positioned pwrite calls, looping until no byte is left.
 */
#include "Shared/Portable/Vantreel/Files/FileWriter.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

void FileWriter::Write(const char* begin, const char* end) {
  if (!(end > begin)) {
    return;
  }
  VYD_REQUIRE(path_ != nullptr);
  while (begin < end) {
    // Tested on every pass because the position grows; a larger value would turn negative in the
    // signed off_t.
    if (position_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      throw FileSeekError(path_->Location(), 0);
    }
    const ssize_t written = RetryOnInterrupt([&] {
      return pwrite(path_->Descriptor(), begin, static_cast<std::size_t>(end - begin),
                    static_cast<off_t>(position_));
    });
    if (written < 0) {
      ThrowFileWriteError(path_->Location(), static_cast<std::uint32_t>(errno));
    }
    // A zero return sets no errno and could repeat forever, so it ends the loop.
    if (written == 0) {
      throw FileIOError(path_->Location(), 0);
    }
    // After 3,000 of 4,096 bytes, the next pass writes 1,096 at position + 3,000.
    begin += written;
    position_ += static_cast<std::uint64_t>(written);
  }
}
