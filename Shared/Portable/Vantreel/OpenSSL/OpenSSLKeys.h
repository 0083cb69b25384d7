#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Keys: making, copying and reading them. Every failing libcrypto call raises the class named in
// its line (Errors.h); holders made before it free their objects on the way out. Callers have
// started OpenSSL (OpenSSLStartup.h). Threads: any thread; the objects are the caller's.

// An empty key object (CreateEmptyPublicKeyFailed).
AutoEVP_PKEY NewKeyHolder();
// A new RSA key of `bits` bits, public exponent 65537 (CreatePrivateKeyFailed). 4096 bits take
// seconds.
AutoEVP_PKEY GenerateRSAKey(std::uint32_t bits);
// An independent copy of a private key, made by encoding and decoding it
// (DuplicatePrivateKey_Failed); null gives an empty holder.
AutoEVP_PKEY DuplicatePrivateKey(EVP_PKEY* key);
// The certificate's public key (a reference of its own), or an empty holder.
AutoEVP_PKEY PublicKeyOfCertificate(X509* certificate);

// The pass-phrase callback of every PEM key read: copies the UText<UTF8> that `password` points to
// into the buffer and returns its length, or returns 0 when the buffer is smaller. Always passed,
// so that libcrypto never asks on the terminal (a console run would hang).
int PEMPasswordFromText(char* buffer, int size, int writing, void* password) noexcept;
// Reads one PEM private key from the BIO with the password (every caller passes an empty one, so
// only keys stored without encryption read). A failure raises ReadPrivateKeyFailed, or
// DisabledForFIPSReadFailed when IsFIPSKeyRefusal holds for it; both carry libcrypto's reasons.
AutoEVP_PKEY ReadPrivateKeyPEM(BIO* bio, UText<UTF8> password);
// In FIPS mode, whether the first queued error says that the key's format is refused: an
// "unsupported" error of the decoder or of a provider.
bool IsFIPSKeyRefusal(bool fipsMode, unsigned long firstQueuedError) noexcept;
// Reads the whole file and then ReadPrivateKeyPEM with an empty password. A protected file
// ("__EncryptedClientKey.pvk") is first unprotected with UnprotectData, so a blob that does not
// unprotect raises Windows::Error 74; the plain key bytes are wiped when released. File errors
// pass through.
AutoEVP_PKEY ReadPrivateKeyFile(const FileLocation& file, bool isProtected);
// CertificateDoesNotMatchPrivateKey unless the key is the private half of the certificate's key.
void CheckCertificateMatchesKey(X509* certificate, EVP_PKEY* key);
