#pragma once
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Pairs of certificates whose two subject names count as one name: two issues of one site
// certificate (same issuer and serial) whose subject was changed on re-issue. Chains, stores and
// revocation lists built under either name of a pair then match each other.
// The relay ships none. A deployment lists its pairs in a PEM file named by the client setting
// kEquivalentNamePairsFileSetting: certificates in pair order, the first then the second of each
// pair. The pairs are read once for the machine state root (MachineStateRoot: the relay's one
// root, or a test's own) and then only read. Threads: any thread.
class EquivalentNamePairs {
 public:
  // The pairs of the current state root. At the first call under the root (and at every call
  // after a failed one) the setting is read: absent or empty gives no pairs; otherwise its text is a location (PathSettingLocation)
  // and the file is read with FromPEM. A missing or unreadable file raises CreateX509Failed, as do
  // FromPEM's failures; nothing is kept then, so the next call tries again.
  static std::shared_ptr<const EquivalentNamePairs> Instance();

  // The pairs of a PEM text: every PEM block must be a "CERTIFICATE" holding exactly one DER
  // certificate, and the count must be even; anything else raises CreateX509Failed. Text outside
  // the blocks is ignored; an empty text gives no pairs.
  static EquivalentNamePairs FromPEM(UText<UTF8> text);
  // The pairs of a list of certificates in pair order; an odd count raises CreateX509Failed.
  static EquivalentNamePairs FromCertificates(std::vector<AutoX509> certificates);

  EquivalentNamePairs() = default;
  EquivalentNamePairs(EquivalentNamePairs&&) noexcept = default;
  EquivalentNamePairs& operator=(EquivalentNamePairs&&) noexcept = default;

  std::size_t Count() const noexcept { return pairs_.size(); }
  // The first and the second certificate of a pair (borrowed; null beyond the end).
  X509* First(std::size_t pair) const noexcept;
  X509* Second(std::size_t pair) const noexcept;
  // Whether some pair has both names among the subjects of its two certificates
  // (CompareX509Names).
  bool AreEquivalent(const X509_NAME* a, const X509_NAME* b) const;

 private:
  std::vector<std::pair<AutoX509, AutoX509>> pairs_;
};

// The client setting naming the pairs' PEM file.
inline constexpr const char* kEquivalentNamePairsFileSetting =
    "_VYDRelay_Cryptography_EquivalentNamePairsFile";
