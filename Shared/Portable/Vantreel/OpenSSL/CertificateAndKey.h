#pragma once
#include <utility>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A certificate and its private key, held and released together (the key first). The HTTPS
// server, the report key store and the EDR relay carry their credentials in one.
// Threads: one thread at a time.
struct CertificateAndKey {
  AutoX509 certificate;
  AutoEVP_PKEY key;
};

// Credentials that are copied with the record that holds them (the server settings, which the
// EDR relay copies): a copy holds further references to the same certificate and key, which
// nobody changes once they are made. Threads: copies may live on different threads.
struct SharedCertificateAndKey : CertificateAndKey {
  SharedCertificateAndKey() noexcept = default;
  SharedCertificateAndKey(CertificateAndKey&& credentials) noexcept
      : CertificateAndKey(std::move(credentials)) {}
  SharedCertificateAndKey(const SharedCertificateAndKey& other) noexcept;
  SharedCertificateAndKey& operator=(const SharedCertificateAndKey& other) noexcept;
  SharedCertificateAndKey(SharedCertificateAndKey&&) noexcept = default;
  SharedCertificateAndKey& operator=(SharedCertificateAndKey&&) noexcept = default;
};

// A self-signed certificate for a new RSA key of 4096 bits (which takes seconds): subject and
// issuer are one commonName entry, the name as a UTF8String; valid from now for 3650 days
// (315360000 seconds); a positive random serial; no version set (v1); signed with sha256. Raises
// the class of the failing call (CreatePrivateKeyFailed, CreateX509Failed, SetX509NotAfter_Failed,
// RandomSerialNumberFailed, ...). Requires OpenSSL start-up.
CertificateAndKey CreateSelfSignedCertificate(UText<UTF8> commonName);

// Reads a PEM private key and then a PEM certificate from one file, in that order, neither with a
// pass phrase: NewBIOFailed, BIO_read_filenameFailed (the file cannot be opened),
// ReadPrivateKeyFailed (no key), PEMReadX509Failed (no certificate after the key: the key read
// passes over a certificate that comes first). Requires OpenSSL start-up.
CertificateAndKey ReadCertificateAndKeyFile(const FileLocation& file);
// The same over bytes already read (a key file read from a descriptor the caller checked first):
// ReadPrivateKeyFailed (no key, or one protected by a pass phrase, which fails at once),
// DisabledForFIPSReadFailed, PEMReadX509Failed, NewBIOFailed. Requires OpenSSL start-up.
CertificateAndKey ReadCertificateAndKeyPEM(UText<UTF8> bytes);
