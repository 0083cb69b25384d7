#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/Data/DataAppender.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/ASN1IndefiniteStringEncoder.h"

class DataWriterBIO;

// Encrypts a stream into a PKCS#7 EnvelopedData written as it goes, with indefinite lengths, so a
// content of any size passes in constant memory (the cipher's block and one 1024-byte chunk):
//   30 80, contentType envelopedData, A0 80, 30 80, version 0, the SET OF recipient infos (DER),
//   30 80, contentType data, the content-encryption algorithm with its IV (DER), then the
//   ciphertext (ASN1IndefiniteStringEncoder: A0 80, chunks, 00 00), then 00 00 four times.
// Begin makes a new structure, key and IV (libcrypto's PKCS7_dataInit) for the recipients and
// writes everything up to the ciphertext; End pads the last block and closes the structure. The
// output gets Begin and End. Failures: CreatePKCS7Failed, PKCS7SetTypeFailed, PKCS7SetCipherFailed,
// PKCS7AddRecipientFailed, PKCS7DataInitFailed, ASN1Encode_Failed, BIOWriteFailed, FlushBIOFailed,
// and the output's own failures unchanged (never hidden behind a libcrypto class). A failure
// leaves the output incomplete. May be begun again.
// Ownership: borrows the output and the recipients, which must outlive it. Threads: the writer's.
class PKCS7Encryptor : public DataReceiver {
 public:
  PKCS7Encryptor();
  ~PKCS7Encryptor() override;
  PKCS7Encryptor(const PKCS7Encryptor&) = delete;
  PKCS7Encryptor& operator=(const PKCS7Encryptor&) = delete;

  // The cipher is libcrypto's (EVP_aes_256_cbc for reports).
  void Init(DataReceiver& rawOutput, const stack_st_X509* recipients, const EVP_CIPHER* cipher);

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  void WriteHeader();

  AutoPKCS7 structure_;
  const stack_st_X509* recipients_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  DataReceiver* rawOutput_ = nullptr;
  DataAppender passThrough_;  // the encoder's output: Writes only
  ASN1IndefiniteStringEncoder encoder_;
  std::unique_ptr<DataWriterBIO> writer_;  // the end of the cipher chain, over the encoder
  AutoBIO cipherChain_;
};
