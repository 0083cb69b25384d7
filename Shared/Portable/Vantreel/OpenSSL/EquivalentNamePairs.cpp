/*
 * Holds pairs of certificates and answers whether two names belong to the same pair. A PEM text or
 * the configured file becomes a flat certificate list, which FromCertificates folds into pairs;
 * Instance hands out the set kept for the current state root.
 */
#include "Shared/Portable/Vantreel/OpenSSL/EquivalentNamePairs.h"

#include <openssl/x509.h>

#include <optional>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509NameComparison.h"
#include "Shared/Portable/Vantreel/Files/KeptPerStateRoot.h"

namespace {

// The pairs read under the current state root. Never destroyed.
KeptPerStateRoot<EquivalentNamePairs>& KeptPairs() {
  static auto* pairs = new KeptPerStateRoot<EquivalentNamePairs>;
  return *pairs;
}

// Runs as the reader that Instance passes to the kept value. A missing setting yields an empty
// set, which is a valid result and not a failure.
std::shared_ptr<const EquivalentNamePairs> ReadConfiguredPairs() {
  std::optional<std::vector<AutoX509>> certificates =
      ReadSettingCertificateFile(kEquivalentNamePairsFileSetting);
  return std::make_shared<const EquivalentNamePairs>(
      certificates ? EquivalentNamePairs::FromCertificates(std::move(*certificates))
                   : EquivalentNamePairs());
}

}  // namespace

std::shared_ptr<const EquivalentNamePairs> EquivalentNamePairs::Instance() {
  return KeptPairs().Get(&ReadConfiguredPairs);
}

EquivalentNamePairs EquivalentNamePairs::FromPEM(UText<UTF8> text) {
  return FromCertificates(ReadPEMCertificates(text));
}

EquivalentNamePairs EquivalentNamePairs::FromCertificates(std::vector<AutoX509> certificates) {
  // The check comes before any pairing, so an odd list never yields a partial set.
  if (certificates.size() % 2 != 0) {
    throw CreateX509Failed();  // the list ends inside a pair
  }
  EquivalentNamePairs result;
  // Neighbours form a pair: four certificates give the pairs (0, 1) and (2, 3). Ownership moves
  // from the list into the pairs.
  for (std::size_t index = 0; index < certificates.size(); index += 2) {
    result.pairs_.emplace_back(std::move(certificates[index]), std::move(certificates[index + 1]));
  }
  return result;
}

X509* EquivalentNamePairs::First(std::size_t pair) const noexcept {
  return pair < pairs_.size() ? pairs_[pair].first.Get() : nullptr;
}

X509* EquivalentNamePairs::Second(std::size_t pair) const noexcept {
  return pair < pairs_.size() ? pairs_[pair].second.Get() : nullptr;
}

// Both names must match within one pair, in either order; a name also matches itself if it occurs
// in a pair. Pairs are not chained: with (A, B) and (B, C) configured, A and C are not equivalent.
bool EquivalentNamePairs::AreEquivalent(const X509_NAME* a, const X509_NAME* b) const {
  for (const auto& [first, second] : pairs_) {
    const X509_NAME* one = X509_get_subject_name(first.Get());
    const X509_NAME* other = X509_get_subject_name(second.Get());
    if ((CompareX509Names(a, one) == 0 || CompareX509Names(a, other) == 0) &&
        (CompareX509Names(b, one) == 0 || CompareX509Names(b, other) == 0)) {
      return true;
    }
  }
  return false;
}
