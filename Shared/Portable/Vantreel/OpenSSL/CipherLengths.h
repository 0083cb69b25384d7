#pragma once
#include <cstdint>

// The lengths of the cipher of file-list transforms, AES-256-CBC, as libcrypto reports them: a
// 16-byte initialisation vector and a 32-byte key. Threads: any thread.
std::uint32_t AES256CBCIVLength();
std::uint32_t AES256CBCKeyLength();
