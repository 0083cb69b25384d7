#pragma once
#include <string>

// What the test PKI's own files share (not for its users).

// Starts OpenSSL outside FIPS mode unless it has started.
void StartOpenSSLOnce();
// std::runtime_error naming the call unless `succeeded`.
void Require(bool succeeded, const char* call);
inline void Require(int result, const char* call) { Require(result > 0, call); }
// The DER that libcrypto allocated, as a string; the allocation is freed. A length of 0 or less
// raises std::runtime_error.
std::string TakeDER(unsigned char* der, int length);
