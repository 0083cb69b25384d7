#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

// The trust of HTTPS hosts that are not the relay's parent (the content host, download sources):
// the system's CA bundle together with the deployment's client CA certificate
// ("__ClientCACertificate.crt" of the key storage, when it exists). The parent is verified against
// the client CA alone (RelayHTTPRequester.h); a public host needs the system's anchors, and a
// deployment's own host is issued by its CA. The system's anchors are OpenSSL's default CA file and
// folder, read anew for each chain, so the environment's SSL_CERT_FILE and SSL_CERT_DIR name
// others.
// Threads: any thread.

// A CertificateVerifyFunction (ClientTLSContext.h) judging the chain of the store context (its leaf
// and the certificates the server sent) against a store of those anchors, with the context's
// verification parameters (purpose, depth, security level). The argument is not used. A refused
// chain sets the library's error on the store context and answers false, as does a store without
// any anchor loaded; NewX509Store's failure is raised. The host name is checked by the TLS context, as for every chain.
// Usage: options.verifyFunction = &VerifyWithSystemAndClientCA;
bool VerifyWithSystemAndClientCA(X509_STORE_CTX* storeContext, void* argument);
