/*
 * Converts X.509 certificates between files, PEM text and libcrypto objects. A single certificate
 * file goes through OpenFileBIO to ReadX509PEM, while a text of several blocks is walked by
 * NextPEMCertificate until it returns an empty holder. A file named by a setting is read whole
 * into a string and then takes that second path.
 */
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

namespace {

// The next PEM certificate of the BIO, or an empty holder at the end of the text.
AutoX509 NextPEMCertificate(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // The mark lets the end-of-text error be removed below without dropping entries the thread's
  // error queue held before.
  ERR_set_mark();
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    const unsigned long error = ERR_peek_last_error();
    // PEM_read_bio fails both at the end of the text and on a damaged block; the last queued error
    // tells them apart.
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
      ERR_pop_to_mark();
      return AutoX509();
    }
    ERR_clear_last_mark();
    throw CreateX509Failed();
  }
  ERR_clear_last_mark();
  AutoX509 certificate;
  if (std::strcmp(name, PEM_STRING_X509) == 0 && header[0] == '\0') {
    const unsigned char* position = data;
    certificate.Reset(d2i_X509(nullptr, &position, length));
    // d2i_X509 moves position past what it decoded, so a 900-byte block whose certificate ends at
    // byte 880 is refused for its 20 trailing bytes.
    if (certificate && position != data + length) {
      certificate.Reset();
    }
  }
  // Freed before RequireObject, which raises for an empty holder; an empty holder returned from
  // this function therefore means the end of the text.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return RequireObject<CreateX509Failed>(std::move(certificate));
}

}  // namespace

SingleBIO OpenFileBIO(const FileLocation& file) {
  const AutoUString<UTF8> path = file.NativePath();
  SingleBIO bio(BIO_new(BIO_s_file()));
  if (!bio) {
    throw NewBIOFailed();
  }
  if (BIO_read_filename(bio.Get(), path.begin()) <= 0) {
    throw BIO_read_filenameFailed();
  }
  return bio;
}

AutoX509 ReadCertificateFile(const FileLocation& file) {
  RequireOpenSSLInitialized();
  const SingleBIO bio = OpenFileBIO(file);
  return ReadX509PEM(bio.Get());
}

bool IsReadableCertificateFile(const FileLocation& file) noexcept {
  try {
    ReadCertificateFile(file);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

CopiedUString<UTF8> CertificatePEMText(X509* certificate) {
  RequireOpenSSLInitialized();
  const SingleBIO memory(BIO_new(BIO_s_mem()));
  if (!memory) {
    throw NewBIOFailed();
  }
  WriteX509PEM(memory.Get(), certificate);
  char* data = nullptr;
  // data points into the BIO's own buffer, which goes when memory is destroyed, so the text is
  // copied out before returning.
  const long length = BIO_get_mem_data(memory.Get(), &data);
  return CopiedUString<UTF8>(UText<UTF8>(data, data + (length > 0 ? length : 0)));
}

std::vector<AutoX509> ReadPEMCertificates(UText<UTF8> text) {
  // The BIO takes an int length: 3,000,000,000 would narrow to a negative number, which
  // BIO_new_mem_buf takes as a request to use strlen.
  if (text.Length() > static_cast<std::size_t>(INT_MAX)) {
    throw CreateX509Failed();
  }
  // The BIO reads the caller's bytes in place, so text must stay valid until the loop ends.
  const SingleBIO bio = RequireObject<CreateX509Failed>(
      SingleBIO(BIO_new_mem_buf(text.begin(), static_cast<int>(text.Length()))));
  std::vector<AutoX509> certificates;
  while (AutoX509 certificate = NextPEMCertificate(bio.Get())) {
    certificates.push_back(std::move(certificate));
  }
  return certificates;
}

std::optional<std::vector<AutoX509>> ReadSettingCertificateFile(UText<UTF8> settingName) {
  AutoUString<UTF8> setting;
  if (!ReadClientSettingString(settingName, setting) || setting.Length() == 0) {
    return std::nullopt;
  }
  std::string text;
  try {
    StringReceiver receiver(text);
    SendFileToReceiver(PathSettingLocation(setting), receiver);
  } catch (const FileIOError&) {
    throw CreateX509Failed();
  } catch (const IllegalFileName&) {
    throw CreateX509Failed();
  }
  return ReadPEMCertificates(text);
}
