// Encrypted files ("##SE001") read with the relay's key pairs (OpenEncryptedFile), here the test
// PKI's RSA recipient. With the first byte odd the rest is a file as it stands, read to its end in
// reads of the size the second byte gives; even, the rest is a report that the target encrypts and
// reads back, which must give the report again.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/OpenEncryptedFile.h"
#include "fuzz/FuzzSupport.h"
#include "tests/fakes/PKI/TestPKI.h"

namespace {

std::string Encrypt(const std::string& report) {
  std::string file;
  StringReceiver output(file);
  EncryptedFileWriter writer;
  writer.SetOutput(output, TestPKI::Instance().Encryption().certificate.Get(), EVP_aes_256_cbc());
  writer.Begin();
  writer.Write(report.data(), report.data() + report.size());
  writer.End();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const CertificateAndKey& pair = TestPKI::Instance().Encryption();
  FuzzInput input(data, size);
  const bool asItStands = input.TakeByte() % 2 == 1;
  const std::size_t readSize = 1 + input.TakeByte() % 64;
  const std::string rest(input.Rest());
  const std::string file = asItStands ? rest : Encrypt(rest);
  std::string content;
  const bool read = FuzzExpecting<FormatError, NoMoreData, NoMatchingRecipient, ASN1Decode_Failed,
                                  PKCS7DataDecodeFailed, BIOReadFailed>([&] {
    ConstDataReader reader(file);
    const auto decryptor = OpenEncryptedFile(reader, {&pair, 1});
    std::string buffer(readSize, '\0');
    while (!decryptor->AtEnd()) {
      MutableByteRange range(buffer.data(), buffer.data() + buffer.size());
      decryptor->ReadSome(range);
      content.append(buffer.data(), range.position);
    }
  });
  if (!asItStands) {
    FUZZ_CHECK(read);
    FUZZ_CHECK(content == rest);
  }
  return 0;
}
