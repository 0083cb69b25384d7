#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

namespace {

constexpr std::size_t kCurrentRoot = 0;
constexpr std::size_t kLegacyRoot = 1;
constexpr std::size_t kCurrentRegistrar = 2;
constexpr std::size_t kLegacyRegistrar = 3;
constexpr std::size_t kAnchorCount = 4;

using Anchors = std::vector<AutoX509>;

// The anchors once read; empty until then and after a reload. Never destroyed.
MutexGuarded<std::shared_ptr<const Anchors>>& ProcessAnchors() {
  static auto* anchors = new MutexGuarded<std::shared_ptr<const Anchors>>;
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
  std::shared_ptr<const Anchors> anchors;
  {
    auto held = ProcessAnchors().Lock();
    if (!*held) {
      *held = ReadAnchors();
    }
    anchors = *held;
  }
  return DuplicateX509((*anchors)[index].Get());
}

}  // namespace

AutoX509 CurrentRootCertificate() { return Anchor(kCurrentRoot); }
AutoX509 LegacyRootCertificate() { return Anchor(kLegacyRoot); }
AutoX509 CurrentRegistrarCertificate() { return Anchor(kCurrentRegistrar); }
AutoX509 LegacyRegistrarCertificate() { return Anchor(kLegacyRegistrar); }

TrustAnchorsReloadForTest::TrustAnchorsReloadForTest() { ProcessAnchors().Lock()->reset(); }

TrustAnchorsReloadForTest::~TrustAnchorsReloadForTest() { ProcessAnchors().Lock()->reset(); }
