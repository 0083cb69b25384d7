#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class FileLocation;

// What the relay asks about the system it runs on: the kernel version (the version banner), the
// machine architecture, the 32-bit-on-64-bit and "Vista or later" questions of code written for
// another system, and a file's fixed version record. Answers are computed on first use and never
// change. Threads: any thread.

// A kernel version: major, minor and build from uname's release, the update revision 0, and the
// number of valid parts, always 4. Each part holds the low 16 bits of its number.
struct KernelVersionRecord {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t updateRevision = 0;
  std::uint32_t count = 4;
};

// The leading decimal parts of a kernel release separated by "." ("6.1.0-18-amd64" gives 6, 1, 0);
// a part that is missing, or does not start with a digit, and every part after it is 0 ("5.10"
// gives 5, 10, 0; "x" all 0).
KernelVersionRecord ParseKernelRelease(UText<UTF8> release);
// The running kernel's version (uname's release); all 0 when uname fails.
const KernelVersionRecord& KernelVersion();
// uname's machine text ("x86_64"); empty when uname fails. The version banner's architecture.
UText<UTF8> MachineArchitecture();
// The absolute path of the running executable (/proc/self/exe); raises Windows::Error when it
// cannot be read, ENAMETOOLONG for a path of 4,096 bytes or more.
CopiedUString<UTF8> ExecutablePath();
// Whether this process is a 32-bit process on a 64-bit system: never here.
bool IsWow64() noexcept;
// Whether the system is at least the one the relay's dual-stack sockets need: always here.
bool IsVistaOrLater() noexcept;

// The 52-byte fixed version record of a file's version resource.
using FixedFileVersion = std::array<std::byte, 52>;
// Files here carry no version resource, so there is never a record. Raises EmptyFileLocationError
// and IllegalFileName for a location that cannot name a file, as every file operation does.
std::optional<FixedFileVersion> GetFixedFileVersion(const FileLocation& file,
                                                    bool disableRedirection);

// Switches file-system redirection of a 32-bit process off for its lifetime. There is no such
// redirection here, so it does nothing. Must end on the thread that made it.
class Wow64RedirectionGuard {
 public:
  explicit Wow64RedirectionGuard(bool disable) noexcept { static_cast<void>(disable); }
  Wow64RedirectionGuard(const Wow64RedirectionGuard&) = delete;
  Wow64RedirectionGuard& operator=(const Wow64RedirectionGuard&) = delete;
};
