/*
 * Looks for a tracing process by reading the kernel's status text and picking one field out of it.
 * IsDebuggerPresent does the reading and turns its failures into false; ParseTracerPid works on
 * the text alone, so it can be used without /proc.
 */
#include "Shared/Portable/Vantreel/Platform/DebuggerProbe.h"

#include <fcntl.h>

#include <new>
#include <string>

#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// /proc/self/status is a few kilobytes.
constexpr std::size_t kLargestStatusBytes = 1 << 20;

}  // namespace

std::uint32_t ParseTracerPid(UText<UTF8> statusText) noexcept {
  // The leading newline ties the name to the start of a line. From "\nTracerPid:\t1234\n" the
  // loops below skip the tab and stop at the newline, leaving "1234".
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
  try {
    const HandleHolder file = OpenDescriptor("/proc/self/status", O_RDONLY);
    std::string status;
    if (file.IsEmpty() || ReadToEnd(file.Get(), status, kLargestStatusBytes) != 0) {
      return false;
    }
    return ParseTracerPid(UText<UTF8>(status)) != 0;
  } catch (const std::bad_alloc&) {
    return false;  // a probe that cannot read says no debugger
  }
}
