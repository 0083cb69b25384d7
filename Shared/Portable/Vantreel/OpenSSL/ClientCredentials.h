#pragma once
#include <optional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"

// The local client's TLS credentials, which the relay presents to its parent: the client
// certificate, the CA certificate that issued it (sent as its chain) and the private key. Released
// key first, then the CA certificate, then the client certificate. Threads: one at a time.
struct ClientCredentials {
  AutoX509 clientCertificate;
  AutoX509 caCertificate;
  AutoEVP_PKEY privateKey;
};

// The credentials from the three files, read anew at every call: none, without an exception, when
// any of the files does not exist. Otherwise one PEM certificate from each certificate file and
// the private key from the key file, which is protected at rest (unprotected under the machine
// key, then read as a PEM key without a password), as ReadClientCredentials reads them. Raises
// OpenSSLNotInitialized before OpenSSL start-up.
std::optional<ClientCredentials> LoadClientCredentials(const FileLocation& clientCertificateFile,
                                                       const FileLocation& caCertificateFile,
                                                       const FileLocation& privateKeyFile);

// Reads the three files, which should exist, in the order client certificate, key, CA
// certificate. The first read that fails (BIO_read_filenameFailed, PEMReadX509Failed,
// ReadPrivateKeyFailed, DisabledForFIPSReadFailed, Windows::Error 74 for a key protected under
// another machine's key, ...) is written on critical as "Error reading client certificate file:
// {text}", "Error reading client private key file: {text}" or "Error reading client CA
// certificate file: {text}", and gives none: damaged credentials are no credentials.
std::optional<ClientCredentials> ReadClientCredentials(const FileLocation& clientCertificateFile,
                                                       const FileLocation& caCertificateFile,
                                                       const FileLocation& privateKeyFile);

// From "__ClientCertificate.crt", "__ClientCACertificate.crt" and "__EncryptedClientKey.pvk" of
// the key storage folder (none when the client storage path is not set).
std::optional<ClientCredentials> LoadCurrentClientCredentials();

// From "__ClientCertLegacy.crt" and "__ClientCACertLegacy.crt" when both exist, else from the
// current certificate files; the key is "__EncryptedClientKey.pvk" either way.
std::optional<ClientCredentials> LoadLegacyClientCredentials();
