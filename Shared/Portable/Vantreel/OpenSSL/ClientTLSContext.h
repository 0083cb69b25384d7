#pragma once
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// What the HTTP client applies to each TLS context that libcurl makes for a new connection (its
// SSL-context callback calls ConfigureClientTLSContext). Threads: the thread of the transfer.

// A caller's own judgement of the server's certificate chain, which then replaces the library's:
// true accepts. It gets the store context of the verification and the caller's argument.
using CertificateVerifyFunction = bool (*)(X509_STORE_CTX* storeContext, void* argument);

// What the verification of a server's certificate refused, for the line that says what would let
// the client verify that server: the verification's error (X509_V_ERR_*) and the server's leaf
// certificate as a line may show it (names in printable ASCII, at most 64 bytes each).
struct RefusedServerCertificate {
  bool refused = false;
  int error = 0;
  // The leaf's subject and issuer common names.
  std::string subject;
  std::string issuer;
  // It is its own issuer and its key signs it: a certificate a server made for itself.
  bool selfSigned = false;
  // It names hosts (subjectAltName DNS or IP entries).
  bool namesHosts = false;
  // SHA-256 of its DER encoding, lower-case hex: tells one certificate of the server from the next.
  std::string fingerprint;
};

// The request's TLS material and checks. The objects are borrowed: they must live while the
// connection is set up (the context takes references of its own where it keeps them).
struct ClientTLSSettings {
  // Presented when both certificate and key are set; the chain certificate is sent after it.
  X509* clientCertificate = nullptr;
  X509* clientChainCertificate = nullptr;
  EVP_PKEY* clientPrivateKey = nullptr;
  // Trusted in addition to the CA file (added to the context's store unless an equal one is there).
  X509* extraTrustedCertificate = nullptr;
  CertificateVerifyFunction verifyFunction = nullptr;
  void* verifyArgument = nullptr;
  // Whether the chain is verified (libcurl sets the context's verify mode from it) and whether the
  // host name is checked as part of that verification.
  bool verifyPeer = true;
  bool verifyHost = true;
  // The server is the relay's parent at this URL ("https://" and its authority), which keys its
  // recorded ComputerID (ParentComputerIDRecord.h); empty for any other server.
  UText<UTF8> parentURL;
  // Set where this connection may record the parent's ComputerID (its chain is checked against
  // the relay's own trust anchors): asked whether parentURL is still the relay's parent before a
  // first use is recorded (ParentComputerIDRecord.h).
  bool (*isCurrentParent)(UText<UTF8> parentURL) = nullptr;
  // TLS 1.2 as the lowest version offered.
  bool tls12Only = false;
  // The host the connection is made to, as in the URL (an IPv6 address with or without brackets).
  UText<UTF8> host;
  // Where a refusal of the server's certificate is written, when set; it must outlive the
  // connection (the sender that owns the connection keeps it).
  RefusedServerCertificate* refusal = nullptr;
};

// Applies the settings to a new client context:
// - the caller's verification function, when set, as the context's whole chain verification;
// - the client certificate and key (a copy of the chain certificate added as an extra chain
//   certificate), the extra trusted certificate, TLS 1.2 as minimum when asked, and the cipher list
//   "HIGH:!RC4:!EXP:!aNULL:!eNULL";
// - the leaf checks, with verifyPeer and verifyHost, once the whole chain is verified (by the
//   library, or by the verification function): a leaf that names hosts (subjectAltName DNS or IP
//   entries) must name this host (X509_check_host without the subject's common name, or
//   X509_check_ip_asc for an address); a leaf that names none is judged by its chain alone, as the
//   deployment's own certificates are. A mismatch fails the handshake as a verification failure.
// - with a parentURL, the leaf must also identify the parent: it names this host, or its
//   "Server:" value equals the host ignoring ASCII case (IPv6 brackets aside), or it is a
//   computer's client certificate (IsComputerClientCertificate) whose ComputerID is the one
//   recorded for the parent URL. Without a record, a connection that may record one
//   (isCurrentParent, and the library's own chain verification: no verification function)
//   records the leaf's ComputerID and accepts it; "critical" gets "Recorded ComputerID {id} as
//   the parent relay at {url}". A leaf of another ComputerID fails the handshake
//   (X509_V_ERR_APPLICATION_VERIFICATION) and "critical" gets "Refused the certificate of the
//   parent relay at {url}: it names ComputerID {id}, while the parent recorded for that URL is
//   ComputerID {recorded}"; so does a computer's certificate where none is recorded and none may
//   be ("..., and no parent is recorded for that URL"). Any other leaf fails as a host mismatch.
// - with a refusal record, a refused certificate (the chain, or the leaf checks) is written there.
// A refused certificate or key raises OpenSSLError; the context is then not to be used.
void ConfigureClientTLSContext(SSL_CTX* context, const ClientTLSSettings& settings);

// Whether the certificate is a computer's client certificate by the deployment's subject
// conventions: its subject carries a "ComputerID:" name attribute and no "Server:" one.
bool IsComputerClientCertificate(X509* certificate);

// The host check alone: whether the certificate names no host at all or names this one.
bool CertificateMatchesHost(X509* certificate, UText<UTF8> host);
