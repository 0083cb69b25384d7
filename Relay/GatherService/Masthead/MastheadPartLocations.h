#pragma once
#include <cstdint>

// Where the parts of a masthead lie in its file: four byte ranges, each from the first byte of a
// part's body to the end its message reader reported; 0, 0 for a part that is absent. Filled by
// MastheadPartLocator. Threads: a plain value.
struct MastheadPartLocations {
  struct Range {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool IsEmpty() const noexcept { return end == begin; }
  };
  Range picture;                // image/x-bmp
  Range description;            // text/plain without either content ID below
  Range operatorList;           // text/plain, content ID "Operator-List"
  Range encryptionCertificate;  // text/plain, content ID "Encryption-Certificate"
};
