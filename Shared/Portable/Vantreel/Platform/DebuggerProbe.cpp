#include "Shared/Portable/Vantreel/Platform/DebuggerProbe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Shared/Portable/Vantreel/Values/IntegerText.h"

std::uint32_t ParseTracerPid(UText<UTF8> statusText) noexcept {
  constexpr std::string_view kField = "\nTracerPid:";
  const std::string_view text = statusText.View();
  const std::size_t field = text.find(kField);
  if (field == std::string_view::npos) {
    return 0;
  }
  std::size_t begin = field + kField.size();
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) {
    ++begin;
  }
  std::size_t end = begin;
  while (end < text.size() && text[end] != '\n') {
    ++end;
  }
  UInt32 pid = 0;
  return TryParseUInt32(UText<UTF8>(text.substr(begin, end - begin)), pid) == NumeralStatus::kValid
             ? pid
             : 0;
}

bool IsDebuggerPresent() noexcept {
  const int descriptor = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  std::string status;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    status.append(buffer, static_cast<std::size_t>(got));
  }
  close(descriptor);
  return ParseTracerPid(UText<UTF8>(status)) != 0;
}
