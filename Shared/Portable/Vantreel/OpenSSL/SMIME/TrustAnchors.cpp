/*
 * Supplies the root and registrar certificates from one configured PEM file. A request goes
 * through a holder that keeps the parsed list for each state root and calls the reader when it has
 * none. The reader resolves the setting, loads the file and checks the number of certificates,
 * turning the failures it expects into one exception type that names the file and the reason.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/KeptPerStateRoot.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"

namespace {

// These are positions in the PEM file, so reordering its certificates changes which one each
// function returns.
constexpr std::size_t kCurrentRoot = 0;
constexpr std::size_t kLegacyRoot = 1;
constexpr std::size_t kCurrentRegistrar = 2;
constexpr std::size_t kLegacyRegistrar = 3;
constexpr std::size_t kAnchorCount = 4;

using Anchors = std::vector<AutoX509>;

// The anchors read under the current state root. Never destroyed.
KeptPerStateRoot<Anchors>& KeptAnchors() {
  // Allocated and never freed, so it stays usable by code that runs while other statics are being
  // destroyed.
  static auto* anchors = new KeptPerStateRoot<Anchors>;
  return *anchors;
}

// The location the setting names, or why it names none.
FileLocation AnchorsLocation() {
  AutoUString<UTF8> setting;
  // An absent setting and an empty one are treated alike, and the path in the failure is empty
  // because there is none to name.
  if (!ReadClientSettingString(kTrustAnchorsFileSetting, setting) || setting.Length() == 0) {
    throw TrustAnchorsUnreadable("", std::string(kTrustAnchorsFileSetting) + " is not set");
  }
  try {
    return PathSettingLocation(setting.Text());
  } catch (const std::exception&) {
    throw TrustAnchorsUnreadable(
        setting.Text().StdString(),
        "is no path (" + DescribeCurrentException().Text().StdString() + ")");
  }
}

std::shared_ptr<const Anchors> ReadAnchors() {
  const FileLocation file = AnchorsLocation();
  const std::string path = file.Text().StdString();
  FileItem item;
  // Only a folder is turned away here. A file that Find does not report goes on to the read, whose
  // FileIOError supplies the system's error code.
  if (item.Find(file) && item.IsDirectory()) {
    throw TrustAnchorsUnreadable(path, "is a folder");
  }
  std::string text;
  try {
    StringReceiver receiver(text);
    SendFileToReceiver(file, receiver);
  } catch (const FileIOError& failure) {
    throw TrustAnchorsUnreadable(
        path, "cannot be read (" + WindowsErrorText(failure.Code()).Text().StdString() + ")",
        failure.Code());
  }
  Anchors certificates;
  try {
    certificates = ReadPEMCertificates(UText<UTF8>(text));
  } catch (const CreateX509Failed&) {
    throw TrustAnchorsUnreadable(path, "holds a PEM block that is no certificate");
  }
  if (certificates.empty()) {
    throw TrustAnchorsUnreadable(path, "holds no PEM certificate");
  }
  // This check keeps the four fixed indexes within the list that Anchor reads without a range
  // check. A file with three certificates fails with "holds 3 certificates, not the 4 of".
  if (certificates.size() != kAnchorCount) {
    throw TrustAnchorsUnreadable(
        path, "holds " + std::to_string(certificates.size()) + " certificates, not the " +
                  std::to_string(kAnchorCount) + " of the current and legacy roots and registrars");
  }
  return std::make_shared<const Anchors>(std::move(certificates));
}

AutoX509 Anchor(std::size_t index) {
  // The local shared pointer keeps the list alive until the duplicate is made, and the caller owns
  // that duplicate independently of the list.
  const std::shared_ptr<const Anchors> anchors = KeptAnchors().Get(&ReadAnchors);
  return DuplicateX509((*anchors)[index].Get());
}

}  // namespace

AutoX509 CurrentRootCertificate() { return Anchor(kCurrentRoot); }
AutoX509 LegacyRootCertificate() { return Anchor(kLegacyRoot); }
AutoX509 CurrentRegistrarCertificate() { return Anchor(kCurrentRegistrar); }
AutoX509 LegacyRegistrarCertificate() { return Anchor(kLegacyRegistrar); }
