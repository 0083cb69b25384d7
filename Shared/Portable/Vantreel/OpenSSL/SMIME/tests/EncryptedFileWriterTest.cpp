/*
 * Encrypts reports of several sizes and checks the resulting files in two independent ways: byte
 * by byte against the expected layout, and by decrypting them with libcrypto's own reader. The
 * layout check eats a copy of the file from the front, so each step relies on the one before
 * having removed exactly its own bytes. A last test makes the output fail at each write in turn
 * and expects the file error to arrive unchanged.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "tests/fakes/PKI/EncryptedFileTestSupport.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"

namespace {

// Takes a list rather than a literal because the expected bytes contain zeros, at which a C string
// would end.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char byte : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    // The cast matters where char is signed: 0x82 would be negative and index outside kDigits. As
    // unsigned it gives '8' and then '2'.
    text += kDigits[static_cast<unsigned char>(byte) >> 4];
    text += kDigits[static_cast<unsigned char>(byte) & 0x0F];
  }
  return text;
}

// Takes the bytes off the front of `rest` when it begins with them.
bool Take(std::string& rest, const std::string& bytes) {
  // A `rest` shorter than the bytes compares unequal, and a mismatch leaves it untouched.
  if (rest.compare(0, bytes.size(), bytes) != 0) {
    return false;
  }
  rest.erase(0, bytes.size());
  return true;
}

// Checks the layout of a file for one RSA recipient under AES-256-CBC and returns the headers of
// its ciphertext chunks ("04 82 04 00"), with the total of their bytes.
std::vector<std::string> ChunkHeaders(const std::string& file, std::size_t& ciphertextBytes) {
  std::vector<std::string> headers;
  std::string rest = file;
  EXPECT_TRUE(Take(rest, Bytes({0x23, 0x23, 0x53, 0x45, 0x30, 0x30, 0x31, 0x00, 0x30, 0x80,
                                0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07,
                                0x03, 0xA0, 0x80, 0x30, 0x80, 0x02, 0x01, 0x00})))
      << Hex(file.substr(0, 28));
  // The SET of recipient infos, its length in two bytes for one RSA-2048 recipient.
  EXPECT_EQ(Hex(rest.substr(0, 2)), "31 82");
  // Two length bytes, high one first: 01 8C would mean 0x018C, or 396 bytes after the four of the
  // header.
  const std::size_t setLength =
      (static_cast<unsigned char>(rest[2]) << 8) | static_cast<unsigned char>(rest[3]);
  rest.erase(0, 4 + setLength);
  EXPECT_TRUE(Take(rest, Bytes({0x30, 0x80, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                0x01, 0x07, 0x01, 0x30, 0x1D, 0x06, 0x09, 0x60, 0x86, 0x48,
                                0x01, 0x65, 0x03, 0x04, 0x01, 0x2A, 0x04, 0x10})))
      << Hex(rest.substr(0, 28));
  // Differs from file to file, so it is skipped without a check.
  rest.erase(0, 16);  // the initialisation vector
  EXPECT_TRUE(Take(rest, Bytes({0xA0, 0x80})));
  ciphertextBytes = 0;
  while (!rest.empty() && rest[0] == 0x04) {
    const unsigned char first = static_cast<unsigned char>(rest[1]);
    std::size_t headerBytes = 2;
    // A first length byte other than 0x81 and 0x82 is the length itself: "04 10" is 16 bytes.
    // After 0x81 one length byte follows ("04 81 D0" is 208), after 0x82 two ("04 82 04 00" is
    // 1024).
    std::size_t length = first;
    if (first == 0x81) {
      headerBytes = 3;
      length = static_cast<unsigned char>(rest[2]);
    } else if (first == 0x82) {
      headerBytes = 4;
      length = (static_cast<unsigned char>(rest[2]) << 8) | static_cast<unsigned char>(rest[3]);
    }
    headers.push_back(Hex(rest.substr(0, headerBytes)));
    ciphertextBytes += length;
    rest.erase(0, headerBytes + length);
  }
  EXPECT_EQ(Hex(rest), "00 00 00 00 00 00 00 00 00 00") << "the ends and nothing after";
  return headers;
}

// libcrypto's own PKCS#7 reader decrypts what follows the magic.
std::string LibraryDecrypt(const std::string& file) {
  // The magic is eight bytes long and no part of the PKCS#7 structure.
  const std::string der = file.substr(8);
  const auto* position = reinterpret_cast<const unsigned char*>(der.data());
  AutoPKCS7 structure(d2i_PKCS7(nullptr, &position, static_cast<long>(der.size())));
  EXPECT_TRUE(structure);
  // d2i_PKCS7 moves the position past what it parsed, so equality with the end means that no bytes
  // trail the structure.
  EXPECT_EQ(position, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
  const CertificateAndKey& recipient = TestPKI::Instance().Encryption();
  SingleBIO output(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PKCS7_decrypt(structure.Get(), recipient.key.Get(), recipient.certificate.Get(),
                          output.Get(), 0),
            1);
  // The data still belongs to the BIO, so it is copied before the BIO is freed on return.
  char* data = nullptr;
  const long length = BIO_get_mem_data(output.Get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

TEST(EncryptedFileWriterTest, WritesTheLayoutInChunksOf1024Bytes) {
  struct Case {
    std::size_t reportBytes;
    std::vector<std::string> chunks;
  };
  // Padding adds 1 to 16 bytes: 1024 become 1040, a full chunk and one of 16; 0 become 16; 200
  // become 208 (D0); 3000 become 3008, which is 1024 + 1024 + 960 (03 C0).
  const Case cases[] = {
      {1024, {"04 82 04 00", "04 10"}},
      {0, {"04 10"}},
      {200, {"04 81 D0"}},
      {3000, {"04 82 04 00", "04 82 04 00", "04 82 03 C0"}},
  };
  for (const Case& c : cases) {
    // The chunks must not depend on how the caller splits the report.
    for (const std::size_t block : {1u, 7u, 4096u}) {
      SCOPED_TRACE(std::to_string(c.reportBytes) + " bytes in blocks of " + std::to_string(block));
      const std::string report = ReportForTest(c.reportBytes);
      const std::string file = EncryptForTest(report, block);
      std::size_t ciphertextBytes = 0;
      EXPECT_EQ(ChunkHeaders(file, ciphertextBytes), c.chunks);
      EXPECT_EQ(ciphertextBytes, (c.reportBytes / 16 + 1) * 16);
      EXPECT_EQ(LibraryDecrypt(file), report);
    }
  }
}

TEST(EncryptedFileWriterTest, EachFileHasItsOwnKeyAndVector) {
  const std::string report = ReportForTest(100);
  // Report and recipient are the same in both calls, so a difference can come only from what is
  // made anew for each file.
  EXPECT_NE(EncryptForTest(report), EncryptForTest(report));
}

// The output's file error passes unchanged, also when it happens under libcrypto's cipher stage.
TEST(EncryptedFileWriterTest, TheOutputsFailurePassesUnchanged) {
  const std::string report = ReportForTest(3000);
  const auto write = [&](DataReceiver& output) {
    EncryptedFileWriter writer;
    writer.SetOutput(output, TestPKI::Instance().Encryption().certificate.Get(), EVP_aes_256_cbc());
    writer.Begin();
    for (std::size_t at = 0; at < report.size(); at += 500) {
      writer.Write(report.data() + at, report.data() + std::min(report.size(), at + 500));
    }
    writer.End();
  };
  // A first run without a failure counts the writes, which sets the range of the loop below.
  FailingOutput counter(0);
  write(counter);
  ASSERT_GT(counter.writes, 8);
  // Writer and output are new in each round, so the failure hits every write from Begin to End
  // once. An exception of another type is not caught here and fails the test.
  for (int failAt = 1; failAt <= counter.writes; ++failAt) {
    SCOPED_TRACE(failAt);
    FailingOutput output(failAt);
    try {
      write(output);
      ADD_FAILURE() << "no failure";
    } catch (const FileIOError& failure) {
      EXPECT_EQ(failure.Code(), 28u);
    }
  }
}

}  // namespace
