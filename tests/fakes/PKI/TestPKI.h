#pragma once
#include <initializer_list>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "tests/fakes/PKI/TestCRLBuilder.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"

// The test PKI: one set of certificates, keys and CRLs in the roles the relay meets, made once per
// test binary (Instance) and only read afterwards. Keys are EC P-256 unless said otherwise;
// serials are fixed (below); CAs carry basicConstraints CA:TRUE; every certificate has a subject
// key identifier and, but the root, an authority key identifier with its issuer's key identifier.
// Subjects are UTF8String entries; "name" entries (2.5.4.41) carry the tagged values the relay
// reads ("Sitename:", "GatherURL:", "Server:", "ComputerID:").
//
//   Root (1)  "CN=Relay Test Root, O=Relay Tests", self-signed
//   +- Registrar (2)  "CN=Relay Test Registrar, O=Relay Tests"
//   |  +- Site (3)  "CN=Relay Test Site, O=Relay Tests, name=Sitename:actionsite,
//   |  |            name=GatherURL:http://127.0.0.1/actionsite, name=Server:127.0.0.1"
//   |  |  +- Signer (4)          "CN=Relay Test Signer, O=Relay Tests"
//   |  |  +- ExpiredSigner (5)   expired a year ago
//   |  |  +- BadlySignedSigner (6)  issuer Site, signed by the Registrar's key
//   |  |  +- RevokedSigner (7)   listed by SiteCRL
//   |  |  +- Encryption (8)      RSA-2048, "CN=Relay Test Encryption"
//   |  +- SiteReissue (3)  the Site's second issue: same issuer, serial, key and GatherURL,
//   |     |                subject "CN=Relay Test Site, O=Relay Tests Renamed, name=...same..."
//   |     +- ReissueSigner (9)  issuer name SiteReissue's subject, signed by the (shared) key
//   +- ClientCA (10)  "CN=Relay Test Client CA, O=Relay Tests"
//   |  +- Computer (11)  "CN=Relay Test Computer, name=ComputerID:1234", clientAuth
//   |  +- ManagedComputer (15)  "CN=Relay Test Managed Computer, name=ComputerID:5678", no
//   |                           extended key usage and no host, as deployments issue them
//   +- Server (12)  "CN=localhost", subjectAltName DNS:localhost, IP:127.0.0.1, IP:::1, serverAuth
//   +- Client (13)  "CN=Relay Test Client", clientAuth
//   Stranger (14)  "CN=Relay Test Stranger", a self-signed CA outside the tree
//
// CRLs, each signed by its issuer with an authority key identifier, lastUpdate 2024-05-01 10:00Z:
// - SiteCRL: the Site's, revoking RevokedSigner.
// - ComputersRevokedCRL: the Site's, with the supporting certificates Site and Registrar and one
//   indirect revocation list of issuer ClientCA's subject revoking the Computer: the shape of the
//   action site's "ComputersRevoked.crl".
//
// Threads: Instance is safe to call from any thread; the objects are shared and must not be
// changed (DuplicateX509 gives a copy to change).
class TestPKI {
 public:
  // Built at the first call (which starts OpenSSL).
  static const TestPKI& Instance();

  const CertificateAndKey& Root() const { return root_; }
  const CertificateAndKey& Registrar() const { return registrar_; }
  const CertificateAndKey& Site() const { return site_; }
  const CertificateAndKey& SiteReissue() const { return siteReissue_; }
  const CertificateAndKey& Signer() const { return signer_; }
  const CertificateAndKey& ExpiredSigner() const { return expiredSigner_; }
  const CertificateAndKey& BadlySignedSigner() const { return badlySignedSigner_; }
  const CertificateAndKey& RevokedSigner() const { return revokedSigner_; }
  const CertificateAndKey& ReissueSigner() const { return reissueSigner_; }
  const CertificateAndKey& Encryption() const { return encryption_; }
  const CertificateAndKey& ClientCA() const { return clientCA_; }
  const CertificateAndKey& Computer() const { return computer_; }
  const CertificateAndKey& ManagedComputer() const { return managedComputer_; }
  const CertificateAndKey& Server() const { return server_; }
  const CertificateAndKey& Client() const { return client_; }
  const CertificateAndKey& Stranger() const { return stranger_; }

  X509_CRL* SiteCRL() const { return siteCRL_.Get(); }
  X509_CRL* ComputersRevokedCRL() const { return computersRevokedCRL_.Get(); }

  // A new store trusting the certificates (typically Root()).
  static AutoX509_STORE TrustedStore(std::initializer_list<X509*> certificates);
  // A new stack of the certificates, in order (untrusted certificates, chains).
  static AutoX509Stack Stack(std::initializer_list<X509*> certificates);

 private:
  TestPKI();

  CertificateAndKey root_, registrar_, site_, siteReissue_, signer_, expiredSigner_,
      badlySignedSigner_, revokedSigner_, reissueSigner_, encryption_, clientCA_, computer_,
      managedComputer_, server_, client_, stranger_;
  AutoX509_CRL siteCRL_, computersRevokedCRL_;
};
