#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"

class HTTPServerConfiguration;

// The TLS context that the HTTP server starts with, by its settings (TLS 1.2 as the lowest version
// when RequireTLS12):
// - UseSSLFlag: from the in-memory ServerCredentials when the file SSLCertificateFilePath does not
//   exist, else from that file with the key of SSLPrivateKeyFilePath (or the one stored along with
//   the certificate). A failure is logged on "critical" as "Cannot create the SSL context. ", then
//   "SSLCertificateFilePath must be set to a valid full path name or " when the file does not
//   exist, then "Private key must be stored along with the certificate or SSLPrivateKeyFilePath
//   must be set to a proper value.", and raised again.
// - else AllowSSLMixedMode: the self-signed certificate "Tarvok Server" of
//   LoadOrCreateServerCertificate with GeneratedCertificateFile.
// - else none (an empty holder): every connection is plain HTTP.
// Raises what the context creation raises (OpenSSLError, OpenSSLNotInitialized before OpenSSL
// start-up). Threads: the service thread.
AutoSSL_CTX CreateServerTLSContext(const HTTPServerConfiguration& configuration);

// The self-signed "Tarvok Server" certificate of a server without one of its own. With an empty
// `file`, a new one (a 4096-bit RSA key, which takes seconds) kept in memory only. Else the key and
// certificate of the file (a PEM key, then the certificate) when it can be read, the key fits the
// certificate and the certificate is still valid a day from now; otherwise a new one, written to
// the file (mode 0600, replaced whole through a temporary file beside it). A file that exists and
// cannot be used is said on "critical" ("The server certificate {file} cannot be used ({why}): a
// new \"Tarvok Server\" certificate takes its place"), and so is a new one that cannot be written
// ("The server certificate {file} cannot be kept ({why}): the relay serves a new one at every
// start until it can"). Raises what making a certificate raises.
CertificateAndKey LoadOrCreateServerCertificate(const FileLocation& file);
