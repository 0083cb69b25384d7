#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"

// The TLS contexts of the relay's HTTPS server. Every context is made for the version-flexible
// server method and then configured alike (ConfigureTLSContext). Each creator raises
// OpenSSLNotInitialized before OpenSSL start-up, and frees a context that fails half-way before its
// exception leaves. A certificate that libssl's default security level refuses (an RSA key under
// 2048 bits, a signature with SHA-1) fails where it is set, with OpenSSLError: the level is never
// lowered. No file is read with a pass phrase, nor ever asks for one: an encrypted key fails to
// load as an unreadable one does. Threads: contexts are made on the service thread; a finished
// context may be shared by the connections of every thread.

// Applies the settings that every server context shares: the cipher list "HIGH:!RC4:!EXP",
// SSL_OP_ALL with server cipher preference, TLS 1.2 as the lowest version when requireTLS12 (TLS
// 1.0 and 1.1 are refused by the security level either way; 1.2 and 1.3 are offered), and a
// session-id context of 16 new random bytes. OpenSSLError when a setting fails, RAND_bytesFailed
// without random bytes.
void ConfigureTLSContext(SSL_CTX* context, bool requireTLS12);

// A context serving the certificate with its key (the key is not checked against the certificate
// here). OpenSSLError when either is refused.
AutoSSL_CTX CreateTLSContextFromCredentials(const CertificateAndKey& credentials,
                                            bool requireTLS12);

// A context from files. First as PEM (debug line "Attempting to load certificate and private key
// file assuming PEM encoding/formatting..."): the certificate file holds the certificate and any
// chain certificates; the key is read from the key file when that file exists, else from the
// certificate file (one file holding both). When that fails, as DER ("Attempting to load
// certificate and private key file assuming ASN1 / DER encoding..."): one certificate from the
// certificate file and the key from the key file; its failure is the one raised. Then the key must
// match the certificate (OpenSSLError otherwise); success is logged as "Certificate and Private Key
// load successful". The lines go to the debug channel.
AutoSSL_CTX CreateTLSContextFromKeyFile(const FileLocation& certificateFile,
                                        const FileLocation& keyFile, bool requireTLS12);

// A context from a PEM chain file (the certificate, then its CA certificates) and a key in memory,
// which must match the certificate. OpenSSLError for any failure.
AutoSSL_CTX CreateTLSContextFromCertificateFiles(const FileLocation& chainFile, EVP_PKEY* key,
                                                 bool requireTLS12);

// Asks every client of the context for its certificate, once per connection (verify peer and
// client-once), with a verification callback that accepts any certificate, or none: the handshake
// never fails on what the client presents, and the server judges the certificate afterwards
// (the relay's authorization of each request). Connections made from the context afterwards ask.
void RequestAnyClientCertificate(SSL_CTX* context) noexcept;

// Another holder of the same context (SSL_CTX_up_ref), so that a connection keeps the context it
// was accepted with while the server replaces its own; null gives an empty holder.
AutoSSL_CTX ShareTLSContext(SSL_CTX* context) noexcept;
