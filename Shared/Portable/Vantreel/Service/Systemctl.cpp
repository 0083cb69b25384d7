#include "Shared/Portable/Vantreel/Service/Systemctl.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Platform/ChildProcess.h"

FileLocation FindSystemctl() {
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
  while (!directories.empty()) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    directories =
        colon == std::string_view::npos ? std::string_view() : directories.substr(colon + 1);
    if (directory.empty()) {
      continue;
    }
    const std::string candidate = std::string(directory) + "/systemctl";
    if (access(candidate.c_str(), X_OK) == 0) {
      return FileLocation(UText<UTF8>(candidate));
    }
  }
  return FileLocation();
}

SystemctlResult RunSystemctl(const FileLocation& program,
                             const std::vector<CopiedUString<UTF8>>& arguments) {
  ChildProcess process;
  process.Start(program, arguments, false, true);
  SystemctlResult result;
  std::string output = process.ReadAllOutput().Text().StdString();
  result.exitStatus = process.WaitForExit();
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
    output.pop_back();
  }
  result.output = CopiedUString<UTF8>(output);
  return result;
}
