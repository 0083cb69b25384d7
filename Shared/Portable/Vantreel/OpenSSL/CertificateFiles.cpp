#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <exception>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"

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
  const long length = BIO_get_mem_data(memory.Get(), &data);
  return CopiedUString<UTF8>(UText<UTF8>(data, data + (length > 0 ? length : 0)));
}
