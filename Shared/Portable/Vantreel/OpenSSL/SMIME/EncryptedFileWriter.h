#pragma once
#include "Shared/Portable/Vantreel/Data/DataAppender.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7Encryptor.h"

// Writes the encrypted file format "##SE001": the 8 bytes "##SE001" and a NUL, then the PKCS#7
// EnvelopedData of everything written, for one recipient certificate with the given cipher
// (PKCS7Encryptor), which standard PKCS#7 readers decrypt. Reports of any size pass in constant
// memory. SetOutput, then Begin, Writes and End; may be begun again. Failures as PKCS7Encryptor's;
// a failure leaves a truncated output (write to a temporary file and move it into place).
// Ownership: borrows the output, which must outlive it; keeps a reference to the recipient.
// Requires OpenSSL start-up. Threads: the writer's.
class EncryptedFileWriter : public DataReceiver {
 public:
  static constexpr char kMagic[8] = {'#', '#', 'S', 'E', '0', '0', '1', '\0'};

  EncryptedFileWriter() = default;
  EncryptedFileWriter(const EncryptedFileWriter&) = delete;
  EncryptedFileWriter& operator=(const EncryptedFileWriter&) = delete;

  // PushX509Failed for a missing certificate.
  void SetOutput(DataReceiver& output, X509* recipient, const EVP_CIPHER* cipher);

  void Begin() override;
  void Write(const char* begin, const char* end) override { encryptor_.Write(begin, end); }
  void End() override;

 private:
  AutoX509Stack recipients_;
  PKCS7Encryptor encryptor_;
  DataAppender passThrough_;  // the encryptor's output: Writes only
  DataReceiver* output_ = nullptr;
};
