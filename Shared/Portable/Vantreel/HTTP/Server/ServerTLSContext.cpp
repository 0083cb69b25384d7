#include "Shared/Portable/Vantreel/HTTP/Server/ServerTLSContext.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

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

// The credentials of the file when they can serve a day from now.
std::optional<CertificateAndKey> ReadUsableCertificate(const FileLocation& file) {
  try {
    CertificateAndKey read = ReadCertificateAndKeyFile(file);
    std::time_t tomorrow =
        static_cast<std::time_t>(CurrentTime() / kMicrosecondsPerSecond) + kSecondsPerDay;
    if (X509_check_private_key(read.certificate.Get(), read.key.Get()) == 1 &&
                X509_cmp_time(X509_get0_notAfter(read.certificate.Get()), &tomorrow) > 0) {
      return read;
    }
  } catch (const std::exception&) {
    // Unreadable: made again.
  }
  ERR_clear_error();
  return std::nullopt;
}

// Writes the key and the certificate as PEM (key first) to the file, mode 0600, through a
// temporary file beside it. Nothing is said when it fails: the next start makes a new one.
void WriteCertificateFile(const FileLocation& file, const CertificateAndKey& credentials) {
  std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), &BIO_free);
  if (!memory || PEM_write_bio_PrivateKey(memory.get(), credentials.key.Get(), nullptr, nullptr, 0,
                                          nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(memory.get(), credentials.certificate.Get()) != 1) {
    ERR_clear_error();
    return;
  }
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(memory.get(), &bytes);
  const std::string target = file.NativePath().Text().StdString();
  const std::string temporary = target + ".new";
  ::unlink(temporary.c_str());
  const int descriptor =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    return;
  }
  const bool written = ::fchmod(descriptor, 0600) == 0 &&
                       ::write(descriptor, bytes, static_cast<std::size_t>(length)) == length &&
                       ::fsync(descriptor) == 0;
  ::close(descriptor);
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

}  // namespace

CertificateAndKey LoadOrCreateServerCertificate(const FileLocation& file) {
  if (file.IsEmpty()) {
    return CreateSelfSignedCertificate(kSelfSignedServerName);
  }
  if (std::optional<CertificateAndKey> kept = ReadUsableCertificate(file)) {
    return std::move(*kept);
  }
  CertificateAndKey made = CreateSelfSignedCertificate(kSelfSignedServerName);
  WriteCertificateFile(file, made);
  return made;
}

AutoSSL_CTX CreateServerTLSContext(const HTTPServerConfiguration& configuration) {
  if (configuration.UseSSLFlag) {
    return CreateConfiguredTLSContext(configuration);
  }
  if (configuration.AllowSSLMixedMode) {
    return CreateTLSContextFromCredentials(
        LoadOrCreateServerCertificate(configuration.GeneratedCertificateFile),
        configuration.RequireTLS12);
  }
  return AutoSSL_CTX();
}
