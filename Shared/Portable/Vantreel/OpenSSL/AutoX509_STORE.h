#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"

// A trust store of certificates (and, later, CRLs). Threads: libcrypto locks the store for its
// look-ups, so one store may serve several threads once it is filled.
class AutoX509_STORE : public AutoOpenSSLObject<X509_STORE, OpenSSLRelease::X509_STOREFree> {
 public:
  using AutoOpenSSLObject::AutoOpenSSLObject;

  // Adds the certificate unless an equal one is already among the store's objects, so adding the
  // same certificate twice keeps one copy and raises nothing (AddToX509_STORE_Failed when the add
  // fails).
  void AddCertificateIfAbsent(X509* certificate);
};

// A new empty store (NewX509_STORE_Failed).
AutoX509_STORE NewX509Store();
// X509_STORE_add_cert; AddToX509_STORE_Failed when it fails.
void AddCertificateToStore(X509_STORE* store, X509* certificate);
// Whether a certificate equal to this one is among the store's objects.
bool StoreContainsCertificate(X509_STORE* store, X509* certificate);
