/*
 * Finds systemctl by walking PATH and runs it as a child process, gathering its exit status,
 * output and a one-line reason. The search only tests for an executable entry; starting it is left
 * to the run. Nothing is kept between calls, so a changed PATH counts at the next search.
 */
#include "Shared/Portable/Vantreel/Service/Systemctl.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/ChildProcess.h"

FileLocation FindSystemctl() {
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
  while (!directories.empty()) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    directories =
        colon == std::string_view::npos ? std::string_view() : directories.substr(colon + 1);
    // An empty entry, as in "/usr/bin::/bin", conventionally means the working directory; it is
    // skipped, so it never picks a systemctl from there.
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

namespace {

// The last lines of the text that hold more than blanks, trimmed, joined by a blank.
std::string LastLines(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end;
    const std::size_t first = text.find_first_not_of(" \t\r", start);
    // A blank line is passed over because the search then stops at its line break, which gives
    // first == end, or finds nothing at the end of the text.
    if (first != std::string::npos && first < end) {
      const std::size_t last = text.find_last_not_of(" \t\r", end - 1);
      lines.push_back(text.substr(first, last + 1 - first));
    }
    start = end + 1;
  }
  std::string joined;
  // With five lines and a count of 3 this starts at index 2; with fewer lines than the count it
  // starts at 0, avoiding unsigned underflow.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    joined += (joined.empty() ? "" : " ") + lines[i];
  }
  return joined;
}

}  // namespace

SystemctlResult RunSystemctl(const FileLocation& program,
                             const std::vector<CopiedUString<UTF8>>& arguments) {
  ChildProcess process;
  process.Start(program, arguments, false, true, true);
  SystemctlResult result;
  // The output is drained before the wait, since a child blocked on a full pipe would never exit.
  std::string output = process.ReadAllOutput().Text().StdString();
  result.exitStatus = process.WaitForExit();
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
    output.pop_back();
  }
  result.output = CopiedUString<UTF8>(output);
  result.reason = CopiedUString<UTF8>(LastLines(process.ErrorText(), 3));
  return result;
}
