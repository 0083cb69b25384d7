#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"

// Reads a comma-separated list of digest names (the "micalg" parameter of a signed message) into
// a set of NIDs: Begin clears the set; a comma or End ends a name, whose NID (DigestNIDFromName)
// joins the set unless it is unknown; bytes of 0x20 and below are skipped, the others kept
// lower-cased (ASCII letters). A name is outside input: one longer than 20 bytes is cut to its
// first 20, which no digest name matches, so it is left out like any unknown name. Never raises.
// No heap memory.
// Ownership: the set is borrowed and must outlive the receiver. Threads: one thread at a time.
class HashAlgorithmReceiver : public DataReceiver {
 public:
  static constexpr std::size_t kMaximumNameBytes = 20;

  explicit HashAlgorithmReceiver(HashAlgorithmSet& target) noexcept : target_(&target) {}
  void SetTarget(HashAlgorithmSet& target) noexcept { target_ = &target; }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  void EndName();

  HashAlgorithmSet* target_;
  char name_[kMaximumNameBytes];
  std::size_t length_ = 0;
};
