#pragma once
#include <cstdint>

// The parent's news that downloads became available, as the processing of that news hands it on.
// Ownership: borrowed; the owner outlives every user. Threads: any thread at once.
class DownloadPings {
 public:
  virtual ~DownloadPings() = default;
  // The downloads of the action; the answer is not used by the callers.
  virtual bool HandleActionDownloadPing(std::uint32_t actionID) = 0;
  // The dynamic download whose digest's bytes have the complemented CRC-32 `digestCRC`.
  virtual bool HandleDynamicDownloadPing(std::uint32_t digestCRC) = 0;
};
