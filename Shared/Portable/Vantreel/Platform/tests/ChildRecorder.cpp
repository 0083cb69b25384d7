// A child program for the child-process tests: writes what it was given into the file named by
// the environment variable CHILD_RECORD_FILE, one item a line: "program:" argv[0], "arg:" each
// further argument, "fds:" its open descriptors (comma-separated, ascending), "stdin:" everything
// read from its standard input until the end.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

int main(int argc, char** argv) {
  std::vector<int> descriptors;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) {
    return 1;
  }
  while (dirent* entry = readdir(directory)) {
    const int descriptor = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && descriptor != dirfd(directory)) {
      descriptors.push_back(descriptor);
    }
  }
  closedir(directory);
  std::sort(descriptors.begin(), descriptors.end());

  std::string record = "program:" + std::string(argv[0]) + "\n";
  for (int i = 1; i < argc; ++i) {
    record += "arg:" + std::string(argv[i]) + "\n";
  }
  record += "fds:";
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    record += (i == 0 ? "" : ",") + std::to_string(descriptors[i]);
  }
  record += "\nstdin:";
  if (ReadToEnd(0, record, std::size_t{1} << 20) != 0) {
    return 1;
  }

  const char* const path = std::getenv("CHILD_RECORD_FILE");
  const HandleHolder out =
      path != nullptr ? OpenDescriptor(path, O_WRONLY | O_CREAT | O_TRUNC, 0600) : HandleHolder();
  if (out.IsEmpty()) {
    return 1;
  }
  return WriteAll(out.Get(), record.data(), record.size()) == 0 ? 0 : 1;
}
