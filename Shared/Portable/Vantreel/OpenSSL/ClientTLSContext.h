#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// What the HTTP client applies to each TLS context that libcurl makes for a new connection (its
// SSL-context callback calls ConfigureClientTLSContext). Threads: the thread of the transfer.

// A caller's own judgement of the server's certificate chain, which then replaces the library's:
// true accepts. It gets the store context of the verification and the caller's argument.
using CertificateVerifyFunction = bool (*)(X509_STORE_CTX* storeContext, void* argument);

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
  // The server is the relay's parent: a computer's client certificate is not its certificate.
  bool refuseComputerCertificate = false;
  // TLS 1.2 as the lowest version offered.
  bool tls12Only = false;
  // The host the connection is made to, as in the URL (an IPv6 address with or without brackets).
  UText<UTF8> host;
};

// Applies the settings to a new client context:
// - the caller's verification function, when set, as the context's whole chain verification;
// - the client certificate and key (a copy of the chain certificate added as an extra chain
//   certificate), the extra trusted certificate, TLS 1.2 as minimum when asked, and the cipher list
//   "HIGH:!RC4:!EXP:!aNULL:!eNULL";
// - the host check, when verifyHost and the chain is verified (verifyPeer, or a verification
//   function that accepted it): a leaf certificate that names hosts (subjectAltName DNS or IP
//   entries) must name this host (X509_check_host without the subject's common name, or
//   X509_check_ip_asc for an address); a leaf that names none is judged by its chain alone, as the
//   deployment's own certificates are. A mismatch fails the handshake as a verification failure.
// - with refuseComputerCertificate, and wherever the host check is made, a leaf that is a
//   computer's client certificate (IsComputerClientCertificate) fails the handshake as a
//   certificate of the wrong purpose (X509_V_ERR_INVALID_PURPOSE). The library's own check of the
//   purpose already refuses a leaf whose extended key usage leaves out serverAuth; this one refuses
//   the computers' certificates that carry no usage at all, which the same CA issues.
// A refused certificate or key raises OpenSSLError; the context is then not to be used.
void ConfigureClientTLSContext(SSL_CTX* context, const ClientTLSSettings& settings);

// Whether the certificate is a computer's client certificate by the deployment's subject
// conventions: its subject carries a "ComputerID:" name attribute and no "Server:" one.
bool IsComputerClientCertificate(X509* certificate);

// The host check alone: whether the certificate names no host at all or names this one.
bool CertificateMatchesHost(X509* certificate, UText<UTF8> host);
