/*
 * Builds server-side TLS contexts from credentials in memory, from certificate and key files, or
 * from a chain file with a key in memory. Each creator starts from the same bare context, installs
 * certificate and key, and finishes with the shared settings. Failures leave as exceptions while
 * an owning holder still has the context. Asking for client certificates and sharing a finished
 * context are separate steps on the result.
 */
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/RandomBytes.h"

namespace {

// Libssl accepts at most 32 bytes for this value.
constexpr int kSessionIdContextBytes = 16;

// The pass phrase of every PEM file a context reads: none, so that an encrypted key fails to load
// instead of asking the terminal.
const UText<UTF8> kNoPassword;

AutoSSL_CTX NewServerContext() {
  RequireOpenSSLInitialized();
  AutoSSL_CTX context(SSL_CTX_new(TLS_server_method()));
  if (!context) {
    throw OpenSSLError();
  }
  SSL_CTX_set_default_passwd_cb(context.Get(), PEMPasswordFromText);
  // The context keeps this address rather than a copy of the text, so it has to point to an object
  // that outlives every context, as the namespace constant does. The cast only fits the callback's
  // untyped parameter.
  SSL_CTX_set_default_passwd_cb_userdata(context.Get(), const_cast<UText<UTF8>*>(&kNoPassword));
  return context;
}

// The certificate goes in before the key, and the chain call also takes any CA certificates that
// follow the first one in the file.
void LoadPEMFiles(SSL_CTX* context, const FileLocation& certificateFile,
                  const FileLocation& keyFile) {
  RequireOpenSSLSuccess(
      SSL_CTX_use_certificate_chain_file(context, certificateFile.NativePath().begin()));
  // Only existence decides: a key file that exists but cannot be read or parsed fails, and the
  // certificate file is not tried for the key.
  const FileLocation& keySource = keyFile.Exists() ? keyFile : certificateFile;
  RequireOpenSSLSuccess(
      SSL_CTX_use_PrivateKey_file(context, keySource.NativePath().begin(), SSL_FILETYPE_PEM));
}

// A DER file holds a single object here, so there is no chain and no falling back to the
// certificate file for the key.
void LoadDERFiles(SSL_CTX* context, const FileLocation& certificateFile,
                  const FileLocation& keyFile) {
  RequireOpenSSLSuccess(SSL_CTX_use_certificate_file(context, certificateFile.NativePath().begin(),
                                                     SSL_FILETYPE_ASN1));
  RequireOpenSSLSuccess(
      SSL_CTX_use_PrivateKey_file(context, keyFile.NativePath().begin(), SSL_FILETYPE_ASN1));
}

}  // namespace

void ConfigureTLSContext(SSL_CTX* context, bool requireTLS12) {
  // This list governs TLS 1.2 and below; the TLS 1.3 suites are configured separately in OpenSSL
  // and keep their defaults.
  RequireOpenSSLSuccess(SSL_CTX_set_cipher_list(context, "HIGH:!RC4:!EXP"));
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (requireTLS12) {
    RequireOpenSSLSuccess(SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION));
  }
  // Sessions are resumed only under the same session-id context, and libssl needs one when client
  // certificates are requested. As the bytes are drawn anew for each call, a session made under
  // one context is not resumed under its replacement.
  unsigned char sessionIdContext[kSessionIdContextBytes];
  RandomBytes(sessionIdContext, sizeof sessionIdContext);
  RequireOpenSSLSuccess(
      SSL_CTX_set_session_id_context(context, sessionIdContext, sizeof sessionIdContext));
}

AutoSSL_CTX CreateTLSContextFromCredentials(const CertificateAndKey& credentials,
                                            bool requireTLS12) {
  AutoSSL_CTX context = NewServerContext();
  // Both calls take their own references, so the credentials may be released while the context
  // lives on.
  RequireOpenSSLSuccess(SSL_CTX_use_certificate(context.Get(), credentials.certificate.Get()));
  RequireOpenSSLSuccess(SSL_CTX_use_PrivateKey(context.Get(), credentials.key.Get()));
  ConfigureTLSContext(context.Get(), requireTLS12);
  return context;
}

AutoSSL_CTX CreateTLSContextFromKeyFile(const FileLocation& certificateFile,
                                        const FileLocation& keyFile, bool requireTLS12) {
  AutoSSL_CTX context = NewServerContext();
  LogLine(
      kDebugChannel,
      "Attempting to load certificate and private key file assuming PEM encoding/formatting...");
  try {
    LoadPEMFiles(context.Get(), certificateFile, keyFile);
  } catch (const OpenSSLError&) {
    LogLine(kDebugChannel,
            "Attempting to load certificate and private key file assuming ASN1 / DER encoding...");
    LoadDERFiles(context.Get(), certificateFile, keyFile);
  }
  // The two files are read independently, so a pair that loads can still be mismatched; this stops
  // it at creation instead of at the first handshake.
  RequireOpenSSLSuccess(SSL_CTX_check_private_key(context.Get()));
  ConfigureTLSContext(context.Get(), requireTLS12);
  LogLine(kDebugChannel, "Certificate and Private Key load successful");
  return context;
}

AutoSSL_CTX CreateTLSContextFromCertificateFiles(const FileLocation& chainFile, EVP_PKEY* key,
                                                 bool requireTLS12) {
  AutoSSL_CTX context = NewServerContext();
  RequireOpenSSLSuccess(
      SSL_CTX_use_certificate_chain_file(context.Get(), chainFile.NativePath().begin()));
  // The key gains a reference inside the context; the caller's own reference stays with the
  // caller.
  RequireOpenSSLSuccess(SSL_CTX_use_PrivateKey(context.Get(), key));
  RequireOpenSSLSuccess(SSL_CTX_check_private_key(context.Get()));
  ConfigureTLSContext(context.Get(), requireTLS12);
  return context;
}

void RequestAnyClientCertificate(SSL_CTX* context) noexcept {
  // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that sends no certificate may continue, and
  // the callback's constant 1 overrides each verification failure. A completed handshake therefore
  // says nothing about whether the certificate is trusted.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE,
                     [](int, X509_STORE_CTX*) noexcept { return 1; });
}

AutoSSL_CTX ShareTLSContext(SSL_CTX* context) noexcept {
  // The count is raised before the holder is made, because the holder gives up one reference when
  // it is destroyed.
  if (context == nullptr || SSL_CTX_up_ref(context) != 1) {
    return AutoSSL_CTX();
  }
  return AutoSSL_CTX(context);
}
