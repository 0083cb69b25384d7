/*
 * Both functions end in one openat-style call that adds O_NOFOLLOW, which guards only the last
 * component, so `name` should be a single entry.
 */
#include "Shared/Portable/Vantreel/Files/OpenWithoutLinks.h"

#include <fcntl.h>

#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

HandleHolder OpenEntryWithoutLinks(int directory, const char* name, int flags) noexcept {
  return OpenDescriptorAt(directory, name, flags | O_NOFOLLOW);
}

HandleHolder OpenDirectoryWithoutLinks(int directory, const char* name) noexcept {
  return OpenEntryWithoutLinks(directory, name, O_RDONLY | O_DIRECTORY);
}
