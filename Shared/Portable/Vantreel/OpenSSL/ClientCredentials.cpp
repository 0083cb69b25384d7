#include "Shared/Portable/Vantreel/OpenSSL/ClientCredentials.h"

#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

std::optional<ClientCredentials> LoadClientCredentials(const FileLocation& clientCertificateFile,
                                                       const FileLocation& caCertificateFile,
                                                       const FileLocation& privateKeyFile) {
  RequireOpenSSLInitialized();
  if (!clientCertificateFile.Exists() || !caCertificateFile.Exists() || !privateKeyFile.Exists()) {
    return std::nullopt;
  }
  ClientCredentials credentials;
  credentials.clientCertificate = ReadCertificateFile(clientCertificateFile);
  credentials.caCertificate = ReadCertificateFile(caCertificateFile);
  credentials.privateKey = ReadPrivateKeyFile(privateKeyFile, true);
  return credentials;
}

std::optional<ClientCredentials> LoadCurrentClientCredentials() {
  return LoadClientCredentials(GetClientCertificatePath(), GetClientCACertificatePath(),
                               GetEncryptedClientKeyPath());
}

std::optional<ClientCredentials> LoadLegacyClientCredentials() {
  const FileLocation legacyCertificate = GetLegacyClientCertificatePath();
  const FileLocation legacyCACertificate = GetLegacyClientCACertificatePath();
  if (legacyCertificate.Exists() && legacyCACertificate.Exists()) {
    return LoadClientCredentials(legacyCertificate, legacyCACertificate,
                                 GetEncryptedClientKeyPath());
  }
  return LoadCurrentClientCredentials();
}
