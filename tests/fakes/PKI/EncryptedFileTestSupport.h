#pragma once
#include <openssl/evp.h>

#include <algorithm>
#include <span>
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/OpenEncryptedFile.h"
#include "tests/fakes/PKI/TestPKI.h"

// What the tests of encrypted files share: the recipient is the test PKI's RSA certificate.

// A report of `size` bytes that are not all alike.
inline std::string ReportForTest(std::size_t size) {
  std::string report(size, '\0');
  for (std::size_t index = 0; index < size; ++index) {
    report[index] = static_cast<char>((index * 7 + 3) & 0xFF);
  }
  return report;
}

// The report encrypted for the test PKI's encryption certificate under AES-256-CBC, written in
// blocks of `block` bytes.
inline std::string EncryptForTest(const std::string& report, std::size_t block = 4096) {
  std::string file;
  StringReceiver output(file);
  EncryptedFileWriter writer;
  writer.SetOutput(output, TestPKI::Instance().Encryption().certificate.Get(), EVP_aes_256_cbc());
  writer.Begin();
  for (std::size_t at = 0; at < report.size(); at += block) {
    const std::size_t count = std::min(block, report.size() - at);
    writer.Write(report.data() + at, report.data() + at + count);
  }
  writer.End();
  return file;
}

// The plain content read back in reads of `readSize` bytes; what was read before a failure stays
// in `content`.
inline void DecryptForTest(const std::string& file, std::size_t readSize,
                           std::span<const CertificateAndKey> pairs, std::string& content) {
  content.clear();
  ConstDataReader reader(file);
  const std::unique_ptr<PKCS7Decryptor> decryptor = OpenEncryptedFile(reader, pairs);
  std::string buffer(readSize, '\0');
  while (!decryptor->AtEnd()) {
    MutableByteRange range(buffer.data(), buffer.data() + buffer.size());
    decryptor->ReadSome(range);
    content.append(buffer.data(), range.position);
  }
}
inline std::string DecryptForTest(const std::string& file, std::size_t readSize = 4096) {
  std::string content;
  DecryptForTest(file, readSize, {&TestPKI::Instance().Encryption(), 1}, content);
  return content;
}
