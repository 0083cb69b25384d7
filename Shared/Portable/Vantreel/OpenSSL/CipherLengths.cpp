/*
 * Takes the cipher and both lengths from one libcrypto object, so the lengths match the cipher
 * handed to callers.
 */
#include "Shared/Portable/Vantreel/OpenSSL/CipherLengths.h"

#include <openssl/evp.h>

const EVP_CIPHER* AES256CBCCipher() { return EVP_aes_256_cbc(); }

std::uint32_t AES256CBCIVLength() {
  return static_cast<std::uint32_t>(EVP_CIPHER_get_iv_length(EVP_aes_256_cbc()));
}

std::uint32_t AES256CBCKeyLength() {
  return static_cast<std::uint32_t>(EVP_CIPHER_get_key_length(EVP_aes_256_cbc()));
}
