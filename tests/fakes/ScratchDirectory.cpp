/*
 * Makes a uniquely named folder, points VYD_ROOT at it while the object lives, and reads and
 * writes whole files as raw bytes.
 */
#include "tests/fakes/ScratchDirectory.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/fakes/Errors.h"

namespace {

std::string MakeScratchFolder() {
  // mkdtemp replaces the six X's in place, so this same string holds the folder's real name
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "scratch-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw TestFixtureError("mkdtemp failed for " + pattern);
  }
  return pattern;
}

}  // namespace

ScratchDirectory::ScratchDirectory() : path_(MakeScratchFolder()), root_("VYD_ROOT", path_) {}

ScratchDirectory::~ScratchDirectory() {
  // The folder goes first; root_ restores VYD_ROOT only after this body.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
