/*
 * Builds the server's TLS context from its settings and looks after the self-signed certificate of
 * mixed mode. With UseSSLFlag the context comes from the configured file or the in-memory
 * credentials, and a failure reaches the caller. Otherwise, in mixed mode, a certificate is read
 * back from its file, or made and written there. Trouble with that file is only logged, and the
 * new certificate is used all the same.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ServerTLSContext.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

// The common name of the certificate that a server without one of its own makes for itself.
constexpr UText<UTF8> kSelfSignedServerName = "Tarvok Server";

AutoSSL_CTX CreateConfiguredTLSContext(const HTTPServerConfiguration& configuration) {
  // Asked once, before the try block, so that the hint logged on failure describes the same state
  // that chose the source of the credentials, even if the file appears or vanishes in between.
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
    // The log line holds only advice on the settings; the actual cause travels on in the
    // exception.
    throw;
  }
}

// The credentials of the file when they can serve a day from now; otherwise none, and `why` says
// what is wrong with the file (empty for a file that does not exist).
std::optional<CertificateAndKey> ReadUsableCertificate(const FileLocation& file, std::string& why) {
  if (!file.Exists()) {
    return std::nullopt;
  }
  try {
    CertificateAndKey read = ReadCertificateAndKeyFile(file);
    // The clock counts microseconds while time_t here holds seconds, hence the division before the
    // day is added.
    std::time_t tomorrow =
        static_cast<std::time_t>(CurrentTime() / kMicrosecondsPerSecond) + kSecondsPerDay;
    if (X509_check_private_key(read.certificate.Get(), read.key.Get()) != 1) {
      // X509_cmp_time answers 0 for a date it cannot read, so "<= 0" turns down such a certificate
      // as well as one that ends by tomorrow.
      why = "its key does not fit its certificate";
    } else if (X509_cmp_time(X509_get0_notAfter(read.certificate.Get()), &tomorrow) <= 0) {
      why = "it expires within a day";
    } else {
      return read;
    }
  } catch (const std::exception&) {
    why = DescribeCurrentException().Text().StdString();
  }
  // OpenSSL keeps its errors in a queue per thread; entries left by a rejected file could be taken
  // for the failure of a later, unrelated call.
  ERR_clear_error();
  return std::nullopt;
}

// The system's words for the errno value, after the file they are about.
std::string Failed(const std::string& path, int error) {
  return path + ": " + SystemErrorWords(static_cast<std::uint32_t>(error)).Text().StdString();
}

// Writes the key and the certificate as PEM (key first) to the file, mode 0600, through a
// temporary file beside it; answers why it could not, or nothing once the file holds them.
std::optional<std::string> WriteCertificateFile(const FileLocation& file,
                                                const CertificateAndKey& credentials) {
  // The PEM text is put together in memory first, so a failure to encode leaves the disk
  // untouched.
  std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), &BIO_free);
  if (!memory || PEM_write_bio_PrivateKey(memory.get(), credentials.key.Get(), nullptr, nullptr, 0,
                                          nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(memory.get(), credentials.certificate.Get()) != 1) {
    ERR_clear_error();
    return std::string("it could not be written as PEM");
  }
  char* bytes = nullptr;
  // The pointer leads into the BIO's own buffer: it is valid only while the BIO lives and must not
  // be freed.
  const long length = BIO_get_mem_data(memory.get(), &bytes);
  const std::string target = file.NativePath().Text().StdString();
  // The temporary file lies in the target's directory, so the rename stays within one file system
  // and replaces the target in one step. One left by an interrupted run is removed first, since
  // O_EXCL refuses an existing name.
  const std::string temporary = target + ".new";
  ::unlink(temporary.c_str());
  const int descriptor =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    return Failed(temporary, errno);
  }
  // The umask can take bits away from the mode given to open, so fchmod sets it exactly. The fsync
  // comes before the rename, so that the final name does not come to stand for data that has not
  // reached the disk.
  const bool written = ::fchmod(descriptor, 0600) == 0 &&
                       ::write(descriptor, bytes, static_cast<std::size_t>(length)) == length &&
                       ::fsync(descriptor) == 0;
  // Saved at once, because close and unlink may overwrite errno.
  const int writeError = errno;
  ::close(descriptor);
  if (!written) {
    ::unlink(temporary.c_str());
    return Failed(temporary, writeError);
  }
  // When the rename fails, the earlier target is still in place and only the temporary file has to
  // go.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    return Failed(target, renameError);
  }
  return std::nullopt;
}

}  // namespace

CertificateAndKey LoadOrCreateServerCertificate(const FileLocation& file) {
  if (file.IsEmpty()) {
    return CreateSelfSignedCertificate(kSelfSignedServerName);
  }
  // Stays empty when the file does not exist, so an ordinary first start logs no complaint about
  // an unusable certificate.
  std::string unusable;
  if (std::optional<CertificateAndKey> kept = ReadUsableCertificate(file, unusable)) {
    return std::move(*kept);
  }
  CertificateAndKey made = CreateSelfSignedCertificate(kSelfSignedServerName);
  const std::string path = file.Text().StdString();
  if (!unusable.empty()) {
    LogLine(kCriticalChannel,
            UText<UTF8>("The server certificate " + path + " cannot be used (" + unusable +
                        "): a new \"" + kSelfSignedServerName.StdString() +
                        "\" certificate takes its place"));
  }
  if (const std::optional<std::string> failed = WriteCertificateFile(file, made)) {
    LogLine(kCriticalChannel,
            UText<UTF8>("The server certificate " + path + " cannot be kept (" + *failed +
                        "): the relay serves a new one at every start until it can"));
  }
  return made;
}

AutoSSL_CTX CreateServerTLSContext(const HTTPServerConfiguration& configuration) {
  // Tested first, so UseSSLFlag wins when both settings are on, and the generated certificate is
  // then neither read nor made.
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
