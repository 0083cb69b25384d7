/*
 * Judges a certificate chain a second time, against a store built for this one call from the
 * system's anchors and the client CA file. The leaf, the untrusted certificates and the
 * verification parameters come from the caller's store context. The verdict's error code is
 * written back to that context, while the store and the inner context are released on return.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SystemAndClientCATrust.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

namespace {

// The system's anchors (OpenSSL's default file and folder, which follow SSL_CERT_FILE and
// SSL_CERT_DIR), then the client CA file when it is there. A file that does not load adds nothing.
bool FillStore(X509_STORE* store) {
  bool loaded = X509_STORE_set_default_paths(store) == 1;
  const FileLocation clientCA = GetClientCACertificatePath();
  if (!clientCA.IsEmpty() && clientCA.Exists()) {
    // The load stands left of the || so that it runs even when the default paths already
    // succeeded; the other way round, the client CA would be skipped.
    loaded = X509_STORE_load_file(store, clientCA.NativePath().begin()) == 1 || loaded;
  }
  ERR_clear_error();
  return loaded;
}

struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const noexcept { X509_STORE_CTX_free(context); }
};

}  // namespace

bool VerifyWithSystemAndClientCA(X509_STORE_CTX* storeContext, void*) {
  // The inner context points to the store without owning it, so the store is declared first and is
  // destroyed last.
  AutoX509_STORE store = NewX509Store();
  const std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  // The conditions run in order: the null test guards the initialisation, and the parameters are
  // copied only after it, because initialising sets up the parameters they overwrite.
  if (!FillStore(store.Get()) || context == nullptr ||
      X509_STORE_CTX_init(context.get(), store.Get(), X509_STORE_CTX_get0_cert(storeContext),
                          X509_STORE_CTX_get0_untrusted(storeContext)) != 1 ||
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(context.get()),
                             X509_STORE_CTX_get0_param(storeContext)) != 1) {
    ERR_clear_error();
    // No verification ran on this path, so an error is set by hand to keep the caller's context
    // from reporting an earlier or successful result.
    X509_STORE_CTX_set_error(storeContext, X509_V_ERR_UNSPECIFIED);
    return false;
  }
  const bool verified = X509_verify_cert(context.get()) == 1;
  // Copied for both outcomes, so a success also replaces whatever error the caller's context held.
  X509_STORE_CTX_set_error(storeContext, X509_STORE_CTX_get_error(context.get()));
  ERR_clear_error();
  return verified;
}
