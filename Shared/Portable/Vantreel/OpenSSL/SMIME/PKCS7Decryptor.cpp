/*
 * Decrypts on demand: each read pulls from a libcrypto chain whose source is a BIO over the chunk
 * decoder, which takes its bytes from the raw stream. AtEnd and ReadSome share one look-ahead
 * byte, because the end of the content only shows when a read gives nothing. Whichever of them
 * meets that end first runs FinishContent, and ended_ keeps the closing bytes from being read
 * twice.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7Decryptor.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/PKCS7Calls.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/DataReaderBIO.h"

PKCS7Decryptor::PKCS7Decryptor(DataReader& raw, AutoPKCS7 structure, EVP_PKEY* key,
                               X509* certificate)
    : raw_(&raw),
      decoder_(raw),
      source_(std::make_unique<DataReaderBIO>(decoder_)),
      structure_(std::move(structure)) {
  AutoBIO input = source_->NewReference();
  chain_ = PKCS7DataDecode(structure_.Get(), key, input, certificate);
}

// Members go in reverse order of declaration, so the chain is freed before the source BIO and
// decoder it reads from.
PKCS7Decryptor::~PKCS7Decryptor() = default;

void PKCS7Decryptor::Rewind() { VYD_REQUIRE(!"an encrypted stream cannot rewind"); }

bool PKCS7Decryptor::AtEnd() {
  if (hasLookAhead_) {
    return false;
  }
  if (ended_) {
    return true;
  }
  if (ReadDecrypted(&lookAhead_, 1) == 1) {
    hasLookAhead_ = true;
    return false;
  }
  FinishContent();
  return true;
}

void PKCS7Decryptor::ReadSome(MutableByteRange& range) {
  if (range.IsFull() || ended_) {
    return;
  }
  if (hasLookAhead_) {
    *range.position++ = lookAhead_;
    hasLookAhead_ = false;
    // With nothing pending, the call returns just the look-ahead byte rather than start another
    // read of the source.
    if (range.IsFull() || BIO_pending(chain_.Get()) <= 0) {
      return;
    }
  }
  const int length = static_cast<int>(std::min<std::size_t>(range.Length(), INT_MAX));
  const int read = ReadDecrypted(range.position, length);
  if (read > 0) {
    range.position += read;
  } else {
    FinishContent();
  }
}

int PKCS7Decryptor::ReadDecrypted(char* data, int length) {
  int read = 0;
  source_->Guard([&] {
    read = BIO_read(chain_.Get(), data, length);
    if (read < 0) {
      throw BIOReadFailed();
    }
  });
  return read;
}

void PKCS7Decryptor::FinishContent() {
  ended_ = true;
  if (BIO_get_cipher_status(chain_.Get()) <= 0) {
    throw BIOReadFailed();  // the last block's padding does not check
  }
  if (!decoder_.AtEnd()) {
    throw FormatError();
  }
  char closing[8];
  MutableByteRange range(closing, closing + sizeof closing);
  // ReadSome may deliver less than asked, hence the loop; a stream cut after 5 zeros leaves the
  // range unfilled and fails below.
  while (!range.IsFull() && !raw_->AtEnd()) {
    raw_->ReadSome(range);
  }
  if (!range.IsFull() ||
      std::any_of(closing, closing + sizeof closing, [](char byte) { return byte != '\0'; })) {
    throw FormatError();
  }
}
