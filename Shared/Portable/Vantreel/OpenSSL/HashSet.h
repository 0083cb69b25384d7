#pragma once
#include <cstdint>
#include <map>
#include <memory>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"

// Several digests of one byte stream in one pass: a member OpenSSLHashReceiver per algorithm, each
// given every Begin, Write and End. Set the algorithms once, then use it as one receiver.
// Ownership: owns its members. Threads: one thread at a time.
class HashSet : public DataReceiver {
 public:
  HashSet() = default;

  // Keeps a copy of the set and makes a member for each of its NIDs (DigestForNID: an NID outside
  // the six gives a member that fails at Begin).
  void SetAlgorithms(const HashAlgorithmSet& algorithms);
  const HashAlgorithmSet& Algorithms() const noexcept { return algorithms_; }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

  // The member for the NID (its HashValue after End), or null.
  OpenSSLHashReceiver* Receiver(std::int32_t nid) const;

 private:
  HashAlgorithmSet algorithms_;
  std::map<std::int32_t, std::unique_ptr<OpenSSLHashReceiver>> receivers_;
};

// SetAlgorithms of the set on the hash set, then the whole file into it (file errors pass through).
void ComputeHashes(const FileLocation& file, const HashAlgorithmSet& algorithms, HashSet& hashSet);
