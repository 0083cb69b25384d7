/*
 * Keeps the name in a function-local static, built on first use, so either function may be called
 * first.
 */
#include "Shared/Portable/Vantreel/FileLists/FileListCharacterSet.h"

#include <utility>

namespace {

std::string& Installed() {
  static std::string name = "US-ASCII";
  return name;
}

}  // namespace

std::string InstallFileListCharacterSet(std::string name) {
  return std::exchange(Installed(), std::move(name));
}

const std::string& FileListCharacterSet() { return Installed(); }
