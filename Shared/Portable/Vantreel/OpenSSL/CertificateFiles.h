#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Certificate files and texts. Threads: any thread; the objects are the caller's.

// A file BIO reading the file: NewBIOFailed, BIO_read_filenameFailed when it cannot be opened.
SingleBIO OpenFileBIO(const FileLocation& file);
// The first PEM certificate of the file: OpenSSLNotInitialized before start-up, then the failures
// of OpenFileBIO and PEMReadX509Failed.
AutoX509 ReadCertificateFile(const FileLocation& file);
// Whether ReadCertificateFile succeeds; never raises (a file holding only a key is false).
bool IsReadableCertificateFile(const FileLocation& file) noexcept;
// The certificate as PEM text: OpenSSLNotInitialized before start-up, NewBIOFailed,
// PEMWriteX509Failed.
CopiedUString<UTF8> CertificatePEMText(X509* certificate);
