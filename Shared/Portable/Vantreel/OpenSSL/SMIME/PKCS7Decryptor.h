#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/ASN1IndefiniteStringDecoder.h"

class DataReaderBIO;

// The plain content of an encrypted file, read through libcrypto's decryption (PKCS7_dataDecode)
// of the indefinite-length ciphertext that follows the header; OpenEncryptedFile makes it. When
// the content ends, the four closing 00 00 pairs must follow in the raw stream (FormatError
// otherwise, also when it is cut among them). A ciphertext whose padding does not check (a wrong
// key, a damaged file) raises BIOReadFailed at its end; the raw reader's and the decoder's
// failures pass unchanged. Holds the cipher stage, the decoder's chunk count and one look-ahead
// byte. Cannot rewind (RequirementFailure).
// Ownership: borrows the raw reader, which must outlive it. Threads: the reader's.
class PKCS7Decryptor : public DataReader {
 public:
  // Decrypts with the key of the recipient's certificate (PKCS7DataDecodeFailed); `structure` is
  // an enveloped structure holding the file's recipient infos and content-encryption algorithm.
  PKCS7Decryptor(DataReader& raw, AutoPKCS7 structure, EVP_PKEY* key, X509* certificate);
  ~PKCS7Decryptor() override;
  PKCS7Decryptor(const PKCS7Decryptor&) = delete;
  PKCS7Decryptor& operator=(const PKCS7Decryptor&) = delete;

  void Rewind() override;
  // Tries to read one byte ahead; true when none comes (and the file's end was checked).
  bool AtEnd() override;
  // The look-ahead byte first, then what one read of the cipher stage gives.
  void ReadSome(MutableByteRange& range) override;

 private:
  // One read of the cipher stage into [data, data + length): the count, 0 at the content's end.
  int ReadDecrypted(char* data, int length);
  // The content has ended: the padding checked, and the closing zeros read.
  void FinishContent();

  DataReader* raw_;
  ASN1IndefiniteStringDecoder decoder_;
  std::unique_ptr<DataReaderBIO> source_;
  AutoPKCS7 structure_;
  AutoBIO chain_;
  char lookAhead_ = 0;
  bool hasLookAhead_ = false;
  bool ended_ = false;
};
