/*
 * Picks a pair of certificate files, reads them with the client's key and writes both certificates
 * as PEM text into a temporary chain file, from which CreateTLSContext later builds the server's
 * context. A failed load shows only in loaded_, so a caller asks IsLoaded before it creates a
 * context. The private key never enters the chain file: it goes to the context from memory.
 */
#include "Relay/RelayTLSCredentials.h"

#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

namespace {

void LogCritical(UText<UTF8> first, UText<UTF8> second) {
  if (IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << first << second;
  }
}

bool RequireFile(const FileLocation& file, UText<UTF8> missingLine) {
  if (file.Exists()) {
    return true;
  }
  LogCritical(missingLine, file.Text());
  return false;
}

}  // namespace

bool LoadRelayTLSCredentials(const FileLocation& certificateFile, const FileLocation& keyFile,
                             const FileLocation& caCertificateFile, ClientCredentials& credentials) {
  // Emptied first, so that no failure below leaves the caller with credentials of an earlier call.
  credentials = ClientCredentials();
  // The first missing file ends the test, so one call logs one path even when all three are
  // absent.
  if (!RequireFile(certificateFile, "No client certificate exists at ") ||
      !RequireFile(keyFile, "No client private key exists at ") ||
      !RequireFile(caCertificateFile, "No client CA certificate exists at ")) {
    return false;
  }
  std::optional<ClientCredentials> read =
      ReadClientCredentials(certificateFile, caCertificateFile, keyFile);
  if (!read.has_value()) {
    return false;
  }
  credentials = std::move(*read);
  return true;
}

RelayTLSCredentials::RelayTLSCredentials(bool useCurrentClientCertificate) {
  FileLocation certificateFile = GetClientCertificatePath();
  FileLocation caCertificateFile = GetClientCACertificatePath();
  if (!useCurrentClientCertificate) {
    const FileLocation legacyCertificate = GetLegacyClientCertificatePath();
    const FileLocation legacyCACertificate = GetLegacyClientCACertificatePath();
    // Both legacy files or neither: a legacy certificate beside the current CA certificate could
    // make a chain whose parts do not belong together.
    if (legacyCertificate.Exists() && legacyCACertificate.Exists()) {
      LogLine(kDebugChannel,
              "Using legacy client and client CA certificates for authenticating relay HTTPS "
              "server.");
      certificateFile = legacyCertificate;
      caCertificateFile = legacyCACertificate;
    } else {
      LogLine(kDebugChannel,
              "Legacy client or client CA certificate does not exist, using main certificate for "
              "authenticating relay HTTPS server.");
    }
  }
  if (!LoadRelayTLSCredentials(certificateFile, GetEncryptedClientKeyPath(), caCertificateFile,
                               credentials_)) {
    return;
  }
  FileWriter writer(chainFile_.Path(), 0);
  // The client's own certificate goes first, as OpenSSL expects of a chain file; its issuer
  // follows.
  writer.Write(CertificatePEMText(credentials_.clientCertificate.Get()));
  writer.Write(CertificatePEMText(credentials_.caCertificate.Get()));
  chainFile_.Path().Close();
  // Set last: a write that throws leaves the constructor before this.
  loaded_ = true;
}

AutoSSL_CTX RelayTLSCredentials::CreateTLSContext(bool requireTLS12) const {
  VYD_REQUIRE(loaded_);
  return CreateTLSContextFromCertificateFiles(chainFile_.Location(),
                                              credentials_.privateKey.Get(), requireTLS12);
}
