#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The CRC-32 of the container format: polynomial 0x04C11DB7, most significant bit first, register
// starting at 0xFFFFFFFF, no reflection. The table is a constant of the program, shared by every
// receiver and every thread.
// Returns the 256-entry table.
const std::uint32_t* BuildCRC32Table() noexcept;

// A DataReceiver that runs the CRC-32 over the bytes written to it. The register is left as it is:
// writers of the container format and readers of notifications complement it themselves
// ("123456789" leaves a register whose complement is 0xFC891918). May be begun again.
class ChecksumReceiver : public DataReceiver {
 public:
  ChecksumReceiver() noexcept : table_(BuildCRC32Table()) {}

  // Sets the register to 0xFFFFFFFF.
  void Begin() override { register_ = 0xFFFFFFFFu; }
  void Write(const char* begin, const char* end) override;
  void End() override {}

  std::uint32_t Register() const noexcept { return register_; }

 private:
  const std::uint32_t* table_;
  std::uint32_t register_ = 0xFFFFFFFFu;
};

// The complemented CRC-32 of the bytes: ChecksumReceiver's register after them, every bit inverted
// (CRC-32/BZIP2; "123456789" gives 0xFC891918). Clients key sites and downloads by it, and the
// download state keeps it for every dynamic download's digest.
std::uint32_t ComplementedCRC32(UText<UTF8> bytes) noexcept;
