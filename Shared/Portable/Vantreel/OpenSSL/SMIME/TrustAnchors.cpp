#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/Files/KeptPerStateRoot.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"

namespace {

constexpr std::size_t kCurrentRoot = 0;
constexpr std::size_t kLegacyRoot = 1;
constexpr std::size_t kCurrentRegistrar = 2;
constexpr std::size_t kLegacyRegistrar = 3;
constexpr std::size_t kAnchorCount = 4;

using Anchors = std::vector<AutoX509>;

// The anchors read under the current state root. Never destroyed.
KeptPerStateRoot<Anchors>& KeptAnchors() {
  static auto* anchors = new KeptPerStateRoot<Anchors>;
  return *anchors;
}

std::shared_ptr<const Anchors> ReadAnchors() {
  std::optional<Anchors> certificates = ReadSettingCertificateFile(kTrustAnchorsFileSetting);
  if (!certificates || certificates->size() != kAnchorCount) {
    throw CreateX509Failed();
  }
  return std::make_shared<const Anchors>(std::move(*certificates));
}

AutoX509 Anchor(std::size_t index) {
  const std::shared_ptr<const Anchors> anchors = KeptAnchors().Get(&ReadAnchors);
  return DuplicateX509((*anchors)[index].Get());
}

}  // namespace

AutoX509 CurrentRootCertificate() { return Anchor(kCurrentRoot); }
AutoX509 LegacyRootCertificate() { return Anchor(kLegacyRoot); }
AutoX509 CurrentRegistrarCertificate() { return Anchor(kCurrentRegistrar); }
AutoX509 LegacyRegistrarCertificate() { return Anchor(kLegacyRegistrar); }
