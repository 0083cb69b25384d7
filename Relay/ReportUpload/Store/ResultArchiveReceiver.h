#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// The receiver of a result archive, the format in which reports travel to the parent and arrive
// from child relays: sections one after the other, with no head or trail of their own (an empty
// archive has no bytes). A section is the 7 bytes "PRFILE:" (no NUL), its content length n as 8
// bytes big-endian, and n bytes of content, one report of any kind (so a section may itself hold
// an archive, a container or an encrypted report).
// Calls: Begin, then for each section BeginSection(n) and exactly n bytes written into the
// receiver it returns (whose Begin and End the caller may call), then End. This base ignores
// everything. Threads: the caller's.
class ResultArchiveReceiver {
 public:
  static constexpr char kSectionTag[7] = {'P', 'R', 'F', 'I', 'L', 'E', ':'};
  static constexpr std::size_t kSectionHeadBytes = 15;

  virtual ~ResultArchiveReceiver() = default;
  virtual void Begin() {}
  // The receiver of the section's content, valid until the next call on this receiver.
  virtual DataReceiver& BeginSection(std::uint64_t contentLength);
  virtual void End() {}
};
