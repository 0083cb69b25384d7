/*
 * Answers questions about the running system from two kernel sources: uname, called once and kept
 * in a static that the version and the architecture share, and the /proc/self/exe link, read anew
 * at each call. The other probes give fixed answers.
 */
#include "Shared/Portable/Vantreel/Platform/PlatformProbes.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

namespace {

struct SystemName {
  bool known = false;
  utsname name{};
};

// The initialiser runs once even when several threads arrive together, and the texts inside the
// static last until the process ends.
const SystemName& RunningSystem() {
  static const SystemName system = [] {
    SystemName result;
    result.known = uname(&result.name) == 0;
    return result;
  }();
  return system;
}

}  // namespace

KernelVersionRecord ParseKernelRelease(UText<UTF8> release) {
  KernelVersionRecord version;
  std::uint32_t* const parts[] = {&version.major, &version.minor, &version.build};
  const char* position = release.begin();
  const char* const end = release.end();
  for (std::uint32_t* part : parts) {
    if (position >= end || *position < '0' || *position > '9') {
      break;
    }
    std::uint32_t value = 0;
    for (; position < end && *position >= '0' && *position <= '9'; ++position) {
      // Masking at every digit prevents overflow and still gives the low 16 bits of the whole
      // number: 65537 ends as 1.
      value = (value * 10 + static_cast<std::uint32_t>(*position - '0')) & 0xFFFF;
    }
    *part = value;
    if (position >= end || *position != '.') {
      break;
    }
    ++position;
  }
  return version;
}

const KernelVersionRecord& KernelVersion() {
  static const KernelVersionRecord version = RunningSystem().known
                                                 ? ParseKernelRelease(RunningSystem().name.release)
                                                 : KernelVersionRecord();
  return version;
}

CopiedUString<UTF8> ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  // readlink writes no terminator and cuts a long target silently, so a result that fills the
  // buffer is taken as too long.
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
    throw Windows::Error(length < 0 ? static_cast<std::uint32_t>(errno) : ENAMETOOLONG);
  }
  path.resize(static_cast<std::size_t>(length));
  return CopiedUString<UTF8>(path);
}

UText<UTF8> MachineArchitecture() {
  return RunningSystem().known ? UText<UTF8>(RunningSystem().name.machine) : UText<UTF8>();
}

bool IsWow64() noexcept { return false; }

bool IsVistaOrLater() noexcept { return true; }

std::optional<FixedFileVersion> GetFixedFileVersion(const FileLocation& file, bool) {
  // The result is dropped; the call is made for the exceptions it raises.
  file.NativePath();
  return std::nullopt;
}
