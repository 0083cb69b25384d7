#include "Shared/Portable/Vantreel/HTTP/Server/ServerTLSContext.h"

#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"

namespace {

// The common name of the certificate that a server without one of its own makes for itself.
constexpr UText<UTF8> kSelfSignedServerName = "Tarvok Server";

AutoSSL_CTX CreateConfiguredTLSContext(const HTTPServerConfiguration& configuration) {
  const bool certificateFileExists = configuration.SSLCertificateFilePath.Exists();
  try {
    if (!certificateFileExists) {
      return CreateTLSContextFromCredentials(configuration.ServerCredentials,
                                             configuration.RequireTLS12);
    }
    return CreateTLSContextFromKeyFile(configuration.SSLCertificateFilePath,
                                       configuration.SSLPrivateKeyFilePath,
                                       configuration.RequireTLS12);
  } catch (const std::exception&) {
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage line(kCriticalChannel);
      line << "Cannot create the SSL context. ";
      if (!certificateFileExists) {
        line << "SSLCertificateFilePath must be set to a valid full path name or ";
      }
      line << "Private key must be stored along with the certificate or SSLPrivateKeyFilePath "
              "must be set to a proper value.";
    }
    throw;
  }
}

}  // namespace

AutoSSL_CTX CreateServerTLSContext(const HTTPServerConfiguration& configuration) {
  if (configuration.UseSSLFlag) {
    return CreateConfiguredTLSContext(configuration);
  }
  if (configuration.AllowSSLMixedMode) {
    return CreateTLSContextFromCredentials(CreateSelfSignedCertificate(kSelfSignedServerName),
                                           configuration.RequireTLS12);
  }
  return AutoSSL_CTX();
}
