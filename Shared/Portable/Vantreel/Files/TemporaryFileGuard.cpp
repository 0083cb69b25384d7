#include "Shared/Portable/Vantreel/Files/TemporaryFileGuard.h"

#include <exception>

#include "Shared/Portable/Vantreel/Files/FileOperations.h"

void DiscardTemporaryFile(WindowsPlatform::FileWritingPath& path,
                          const FileLocation& location) noexcept {
  try {
    path.Close();
  } catch (const std::exception&) {
    // The descriptor is given up anyway; the deletion below still runs.
  }
  try {
    if (!location.IsEmpty()) {
      DeleteFileItemChecked(location);
    }
  } catch (const std::exception&) {
    // A file that cannot be deleted stays behind; nothing is reported.
  }
}
