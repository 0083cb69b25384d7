/*
 * Creates and fills trust stores, turning libcrypto failures into exceptions.
 * AddCertificateIfAbsent searches the store's objects first and adds on a miss.
 */
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"

#include <openssl/x509_vfy.h>

#include <new>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"

void AutoX509_STORE::AddCertificateIfAbsent(X509* certificate) {
  if (!StoreContainsCertificate(Get(), certificate)) {
    AddCertificateToStore(Get(), certificate);
  }
}

AutoX509_STORE NewX509Store() {
  return RequireObject<NewX509_STORE_Failed>(AutoX509_STORE(X509_STORE_new()));
}

void AddCertificateToStore(X509_STORE* store, X509* certificate) {
  RequirePositive<AddToX509_STORE_Failed>(X509_STORE_add_cert(store, certificate));
}

bool StoreContainsCertificate(X509_STORE* store, X509* certificate) {
  // The search compares X509_OBJECTs, so the certificate is wrapped in one, which holds its own
  // reference until freed.
  X509_OBJECT* probe = X509_OBJECT_new();
  if (probe == nullptr || X509_OBJECT_set1_X509(probe, certificate) != 1) {
    X509_OBJECT_free(probe);
    throw std::bad_alloc();
  }
  // The object list is the store's own, not a copy, so the lock is held throughout the search.
  X509_STORE_lock(store);
  const bool found = X509_OBJECT_retrieve_match(X509_STORE_get0_objects(store), probe) != nullptr;
  X509_STORE_unlock(store);
  X509_OBJECT_free(probe);
  return found;
}
