/*
 * Calls getcwd with 256 bytes, doubling the buffer after each ERANGE; another error, or an
 * exception such as failed allocation, gives the empty location.
 */
#include "Shared/Portable/Vantreel/Files/CurrentDirectory.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

FileLocation CurrentDirectory() noexcept {
  try {
    std::string buffer(256, '\0');
    for (;;) {
      if (getcwd(buffer.data(), buffer.size()) != nullptr) {
        return FileLocation(buffer.c_str());
      }
      if (errno != ERANGE) {
        return FileLocation();
      }
      buffer.resize(buffer.size() * 2);
    }
  } catch (const std::exception&) {
    return FileLocation();
  }
}
