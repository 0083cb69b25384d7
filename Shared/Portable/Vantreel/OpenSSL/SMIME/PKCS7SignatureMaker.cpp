/*
 * Gathers a signature part in a memory BIO and parses it as one DER structure when the part ends.
 * SetState must come before End, which uses both pointers unchecked by any test of its own.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7SignatureMaker.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <climits>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"

void PKCS7SignatureMaker::Begin() {
  memory_.Reset(BIO_new(BIO_s_mem()));
  if (!memory_) {
    throw NewBIOFailed();
  }
}

void PKCS7SignatureMaker::Write(const char* begin, const char* end) {
  while (end > begin) {
    const int length = static_cast<int>(std::min<std::ptrdiff_t>(end - begin, INT_MAX));
    RequirePositive<BIOWriteFailed>(BIO_write(memory_.Get(), begin, length));
    // A memory BIO takes the full length or fails, so no partial count arises.
    begin += length;
  }
}

void PKCS7SignatureMaker::End() {
  const SingleBIO memory = std::move(memory_);
  AutoPKCS7 signature(d2i_PKCS7_bio(memory.Get(), nullptr));
  if (!signature) {
    ERR_clear_error();  // not a signature: dropped, and no later failure reports its reasons
    return;
  }
  state_->AddSignature(std::move(signature), *revocations_);
}
