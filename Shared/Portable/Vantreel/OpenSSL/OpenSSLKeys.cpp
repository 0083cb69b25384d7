/*
 * Creates, copies, reads and matches keys through libcrypto, turning its failure results into
 * exceptions and its objects into owning holders. Reading a key file collects the bytes in wiped
 * memory, unprotects them if asked, wraps them in a memory BIO and hands that to
 * ReadPrivateKeyPEM. That function supplies the password through PEMPasswordFromText and uses
 * IsFIPSKeyRefusal to choose which exception a failed read raises.
 */
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <utility>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"

namespace {

// Collects a file's bytes into wiped memory.
class WipedBytesReceiver : public DataReceiver {
 public:
  // Borrows the vector, which must outlive the receiver.
  explicit WipedBytesReceiver(WipedByteVector& bytes) : bytes_(&bytes) {}
  void Begin() override { bytes_->clear(); }
  void Write(const char* begin, const char* end) override {
    if (end > begin) {
      bytes_->insert(bytes_->end(), begin, end);
    }
  }
  void End() override {}

 private:
  WipedByteVector* bytes_;
};

}  // namespace

AutoEVP_PKEY NewKeyHolder() {
  return RequireObject<CreateEmptyPublicKeyFailed>(AutoEVP_PKEY(EVP_PKEY_new()));
}

AutoEVP_PKEY GenerateRSAKey(std::uint32_t bits) {
  return RequireObject<CreatePrivateKeyFailed>(AutoEVP_PKEY(EVP_RSA_gen(bits)));
}

AutoEVP_PKEY DuplicatePrivateKey(EVP_PKEY* key) {
  if (key == nullptr) {
    return AutoEVP_PKEY();
  }
  // A null pointer tells i2d_PrivateKey to allocate the buffer itself, so it has to be freed here.
  unsigned char* encoded = nullptr;
  const int length = i2d_PrivateKey(key, &encoded);
  if (length <= 0) {
    throw DuplicatePrivateKey_Failed();
  }
  // Decoding advances the pointer it is given, so a second one is used and encoded still marks the
  // start of the buffer for the free.
  const unsigned char* position = encoded;
  AutoEVP_PKEY copy(d2i_AutoPrivateKey(nullptr, &position, length));
  // The buffer holds the private key in plain form, so it is cleared as well as freed. This comes
  // before the null check on the copy, so a failed decode does not skip it.
  OPENSSL_clear_free(encoded, static_cast<std::size_t>(length));
  return RequireObject<DuplicatePrivateKey_Failed>(std::move(copy));
}

AutoEVP_PKEY PublicKeyOfCertificate(X509* certificate) {
  // The holder is empty both for a null certificate and for a key that libcrypto cannot extract;
  // neither case throws.
  return AutoEVP_PKEY(certificate != nullptr ? X509_get_pubkey(certificate) : nullptr);
}

int PEMPasswordFromText(char* buffer, int size, int, void* password) noexcept {
  const UText<UTF8>& text = *static_cast<const UText<UTF8>*>(password);
  // No terminator is written, since the length is returned, so a text may fill the buffer: with
  // size 8, 8 bytes fit and 9 give 0.
  if (size < 0 || text.Length() > static_cast<std::size_t>(size)) {
    return 0;
  }
  if (!text.IsEmpty()) {
    std::memcpy(buffer, text.begin(), text.Length());
  }
  return static_cast<int>(text.Length());
}

bool IsFIPSKeyRefusal(bool fipsMode, unsigned long firstQueuedError) noexcept {
  const int library = ERR_GET_LIB(firstQueuedError);
  return fipsMode && (library == ERR_LIB_OSSL_DECODER || library == ERR_LIB_PROV) &&
         ERR_GET_REASON(firstQueuedError) == ERR_R_UNSUPPORTED;
}

AutoEVP_PKEY ReadPrivateKeyPEM(BIO* bio, UText<UTF8> password) {
  AutoEVP_PKEY key(PEM_read_bio_PrivateKey(bio, nullptr, PEMPasswordFromText, &password));
  if (!key) {
    // Peeking leaves the error in the queue, so the exception created next can still collect it.
    if (IsFIPSKeyRefusal(IsOpenSSLFIPSMode(), ERR_peek_error())) {
      throw DisabledForFIPSReadFailed();
    }
    throw ReadPrivateKeyFailed();
  }
  return key;
}

AutoEVP_PKEY ReadPrivateKeyFile(const FileLocation& file, bool isProtected) {
  WipedByteVector bytes;
  WipedBytesReceiver receiver(bytes);
  SendFileToReceiver(file, receiver);
  if (isProtected) {
    bytes = UnprotectData(UText<UTF8>(bytes.data(), bytes.data() + bytes.size()));
  }
  // BIO_new_mem_buf takes an int and treats a negative length as a request to use strlen, so the
  // size is checked before the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw ReadPrivateKeyFailed();
  }
  // The BIO reads straight from bytes without copying. bytes is declared earlier and therefore
  // outlives it.
  const SingleBIO memory(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!memory) {
    throw NewBIOFailed();
  }
  return ReadPrivateKeyPEM(memory.Get(), UText<UTF8>());
}

void CheckCertificateMatchesKey(X509* certificate, EVP_PKEY* key) {
  if (X509_check_private_key(certificate, key) != 1) {
    throw CertificateDoesNotMatchPrivateKey();
  }
}
