#pragma once
#include <optional>
#include <vector>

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

// The certificates of a PEM text, in order: every PEM block must be a "CERTIFICATE" without
// headers holding exactly one DER certificate; anything else raises CreateX509Failed (the failure
// of certificates a deployment supplies that do not decode). Text outside the blocks is ignored;
// an empty text gives none.
std::vector<AutoX509> ReadPEMCertificates(UText<UTF8> text);
// The certificates of the PEM file that a client setting names (deployment data such as trust
// anchors and equivalent names): none (nullopt) when the setting is absent or empty; otherwise its
// text is a location (PathSettingLocation) and the file is read with ReadPEMCertificates. A
// missing or unreadable file raises CreateX509Failed.
std::optional<std::vector<AutoX509>> ReadSettingCertificateFile(UText<UTF8> settingName);
