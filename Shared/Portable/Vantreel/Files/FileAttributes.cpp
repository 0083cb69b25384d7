/*
 * Condenses what lstat says about a location into a small attribute word, asking stat only whether
 * a symbolic link leads to a directory.
 */
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"

#include <sys/stat.h>

#include "Shared/Portable/Vantreel/Text/TextSearch.h"

std::uint32_t FileAttributes::Read(const FileLocation& location) {
  // A NUL byte would end the C path early, and lstat would answer for a shorter name.
  if (location.IsEmpty() || ContainsByte(location.Text(), '\0')) {
    return kMissing;
  }
  const AutoUString<UTF8> path = location.NativePath();
  struct stat status;
  if (lstat(path.begin(), &status) != 0) {
    return kMissing;
  }
  std::uint32_t attributes = 0;
  if (S_ISLNK(status.st_mode)) {
    attributes |= kReparsePoint;
    struct stat target;
    // A dangling link fails here and keeps kReparsePoint without kDirectory.
    if (stat(path.begin(), &target) == 0 && S_ISDIR(target.st_mode)) {
      attributes |= kDirectory;
    }
  } else if (S_ISDIR(status.st_mode)) {
    attributes |= kDirectory;
  }
  if ((status.st_mode & S_IWUSR) == 0) {
    attributes |= kReadOnly;
  }
  return attributes;
}
