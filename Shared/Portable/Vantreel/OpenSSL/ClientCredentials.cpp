/*
 * Loads the client certificate, private key and CA certificate as one set: callers get all three
 * or nothing. The two loaders with fixed paths pass through LoadClientCredentials, which treats a
 * missing file quietly, and on to ReadClientCredentials, where a read failure is logged and also
 * ends as nullopt.
 */
#include "Shared/Portable/Vantreel/OpenSSL/ClientCredentials.h"

#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

namespace {

// Runs the read; a failure is written on critical after `failureLine` and answers false.
template <class Read>
bool ReadLogged(UText<UTF8> failureLine, Read&& read) {
  try {
    read();
    return true;
  } catch (const std::exception&) {
    if (IsLogEnabled(kCriticalChannel)) {
      // DescribeCurrentException needs the exception still being handled, so the line is written
      // inside the handler.
      LogMessage(kCriticalChannel) << failureLine << DescribeCurrentException();
    }
    return false;
  }
}

}  // namespace

std::optional<ClientCredentials> LoadClientCredentials(const FileLocation& clientCertificateFile,
                                                       const FileLocation& caCertificateFile,
                                                       const FileLocation& privateKeyFile) {
  // Checked before the files, so a missing start-up raises even when there are no credentials to
  // read.
  RequireOpenSSLInitialized();
  if (!clientCertificateFile.Exists() || !caCertificateFile.Exists() || !privateKeyFile.Exists()) {
    return std::nullopt;
  }
  return ReadClientCredentials(clientCertificateFile, caCertificateFile, privateKeyFile);
}

std::optional<ClientCredentials> ReadClientCredentials(const FileLocation& clientCertificateFile,
                                                       const FileLocation& caCertificateFile,
                                                       const FileLocation& privateKeyFile) {
  ClientCredentials read;
  // The || chain stops at the first failure, so at most one line is logged per call, and whatever
  // was already read is released with read.
  if (!ReadLogged("Error reading client certificate file: ",
                  [&] { read.clientCertificate = ReadCertificateFile(clientCertificateFile); }) ||
      !ReadLogged("Error reading client private key file: ",
                  [&] { read.privateKey = ReadPrivateKeyFile(privateKeyFile, true); }) ||
      !ReadLogged("Error reading client CA certificate file: ",
                  [&] { read.caCertificate = ReadCertificateFile(caCertificateFile); })) {
    return std::nullopt;
  }
  return read;
}

std::optional<ClientCredentials> LoadCurrentClientCredentials() {
  return LoadClientCredentials(GetClientCertificatePath(), GetClientCACertificatePath(),
                               GetEncryptedClientKeyPath());
}

std::optional<ClientCredentials> LoadLegacyClientCredentials() {
  const FileLocation legacyCertificate = GetLegacyClientCertificatePath();
  const FileLocation legacyCACertificate = GetLegacyClientCACertificatePath();
  // Both legacy files are needed: with just one of them the current pair is used, so a legacy
  // certificate is not joined with a current CA certificate. When both exist but one cannot be
  // read, the result is nullopt, with no second try on the current files.
  if (legacyCertificate.Exists() && legacyCACertificate.Exists()) {
    return LoadClientCredentials(legacyCertificate, legacyCACertificate,
                                 GetEncryptedClientKeyPath());
  }
  return LoadCurrentClientCredentials();
}
