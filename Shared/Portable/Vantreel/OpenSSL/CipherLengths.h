#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

// The cipher of file-list transforms and of the report batches sent to the parent, AES-256-CBC,
// and its lengths as libcrypto reports them: a 16-byte initialisation vector and a 32-byte key.
// Threads: any thread.

// libcrypto's cipher object (EVP_aes_256_cbc), not owned.
const EVP_CIPHER* AES256CBCCipher();
std::uint32_t AES256CBCIVLength();
std::uint32_t AES256CBCKeyLength();
