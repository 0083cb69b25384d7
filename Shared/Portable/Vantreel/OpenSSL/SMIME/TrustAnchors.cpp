#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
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

// The anchors once read and the state root they were read under; empty until then. Never
// destroyed.
struct ReadAnchorsOfRoot {
  std::string root;
  std::shared_ptr<const Anchors> anchors;
};
MutexGuarded<ReadAnchorsOfRoot>& ProcessAnchors() {
  static auto* anchors = new MutexGuarded<ReadAnchorsOfRoot>;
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
  std::string root = MachineStateRoot().Text().StdString();
  std::shared_ptr<const Anchors> anchors;
  {
    auto held = ProcessAnchors().Lock();
    if (!held->anchors || held->root != root) {
      held->anchors.reset();
      held->anchors = ReadAnchors();
      held->root = std::move(root);
    }
    anchors = held->anchors;
  }
  return DuplicateX509((*anchors)[index].Get());
}

}  // namespace

AutoX509 CurrentRootCertificate() { return Anchor(kCurrentRoot); }
AutoX509 LegacyRootCertificate() { return Anchor(kLegacyRoot); }
AutoX509 CurrentRegistrarCertificate() { return Anchor(kCurrentRegistrar); }
AutoX509 LegacyRegistrarCertificate() { return Anchor(kLegacyRegistrar); }
