/*
 * Encrypts generated reports with the test helpers and decrypts them again, checking the content,
 * the choice of the recipient's key and the exception each kind of damage raises. Damaged inputs
 * are made from a valid encrypted file by replacing bytes or cutting it, so they depend on the
 * exact layout the encrypting helper writes. The content string handed to the decrypting helper is
 * filled as the reading goes on, so what was delivered before an exception can still be examined.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "tests/fakes/PKI/EncryptedFileTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"

namespace {

CertificateAndKey AnotherRecipient() {
  return TestCertificateBuilder()
      .Subject({{13, "Relay Test Other Recipient"}})
      .Serial(60)
      .NewKey(TestKeyKind::kRSA2048)
      .Build();
}

TEST(OpenEncryptedFileTest, ReadsTheContentBackInReadsOfAnySize) {
  // The chunks hold 1024 bytes, so the sizes cover no content, a single byte, exactly one chunk,
  // two chunks and a rest (3000 = 2 * 1024 + 952) and many chunks.
  for (const std::size_t size : {0u, 1u, 1024u, 3000u, 70000u}) {
    const std::string report = ReportForTest(size);
    const std::string file = EncryptForTest(report);
    for (const std::size_t readSize : {1u, 7u, 4096u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes read " + std::to_string(readSize) + " at a time");
      EXPECT_EQ(DecryptForTest(file, readSize), report);
    }
  }
}

TEST(OpenEncryptedFileTest, TheFirstMatchingPairIsUsed) {
  const TestPKI& pki = TestPKI::Instance();
  std::vector<CertificateAndKey> pairs;
  pairs.push_back(AnotherRecipient());
  // The matching pair stands second, so the search has to go on past a pair that fits no
  // recipient.
  pairs.push_back({DuplicateX509(pki.Encryption().certificate.Get()),
                   ShareTestKey(pki.Encryption().key.Get())});
  const std::string report = ReportForTest(500);
  std::string content;
  DecryptForTest(EncryptForTest(report), 4096, pairs, content);
  EXPECT_EQ(content, report);

  // Only the pair that fits no recipient is left.
  pairs.pop_back();
  try {
    DecryptForTest(EncryptForTest(report), 4096, pairs, content);
    ADD_FAILURE() << "no failure";
  } catch (const NoMatchingRecipient& failure) {
    // Someone else's file is an expected failure: no crash report for it.
    EXPECT_NE(dynamic_cast<const NonDumpableException*>(&failure), nullptr);
  }
}

// Every file that is not one of ours, or is damaged in its frame, is refused, never read as
// content.
TEST(OpenEncryptedFileTest, AFileNotOfTheFormatIsRefused) {
  const std::string report = ReportForTest(3000);
  const std::string file = EncryptForTest(report);
  // The start of the encrypted content: a [0] tag of indefinite length (A0 80), then the first
  // OCTET STRING chunk with a two-byte length of 0x0400 = 1024. The explicit size of 6 keeps the
  // final zero byte in the pattern.
  const std::size_t chunks = file.find(std::string("\xA0\x80\x04\x82\x04\x00", 6));
  // The offset is used below: npos + 2 would wrap round to 1 and damage the magic instead of a
  // chunk.
  ASSERT_NE(chunks, std::string::npos);
  const auto changed = [&](std::size_t at, char byte) {
    std::string copy = file;
    copy[at] = byte;
    return copy;
  };
  enum class Failure { kFormat, kDecode, kCut };
  struct Case {
    const char* name;
    std::string bytes;
    Failure failure;
  };
  // The fixed offsets follow the DER after the 8 magic bytes: the outer SEQUENCE tag is at 8, the
  // type's OID has its header at 10 and its last byte at 20, and the version's length is at 26.
  const Case cases[] = {
      {"CompressedContainer", std::string("##SC001\0", 8) + file.substr(8), Failure::kFormat},
      {"ChangedMagic", changed(5, '1'), Failure::kFormat},
      {"ShorterThanTheMagic", file.substr(0, 5), Failure::kFormat},
      {"NotASequence", changed(8, '\x31'), Failure::kFormat},
      {"NotEnvelopedData", changed(20, '\x02'), Failure::kFormat},
      {"IndefiniteVersion", changed(26, '\x80'), Failure::kFormat},
      {"RecipientInfosDamaged", changed(32, '\x02'), Failure::kDecode},
      {"ChunkOfAnotherTag", changed(chunks + 2, '\x05'), Failure::kFormat},
      {"EndOfContentsBroken", changed(file.size() - 9, '\x01'), Failure::kFormat},
      {"CutInsideTheClosingZeros", file.substr(0, file.size() - 3), Failure::kFormat},
      // Once read forever: a chunk whose length runs past the end of the file.
      {"CutInsideAChunk", file.substr(0, chunks + 100), Failure::kCut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    const auto read = [&] {
      DecryptForTest(c.bytes, 4096, {&TestPKI::Instance().Encryption(), 1}, content);
    };
    // The exception type has to be written out in EXPECT_THROW, so the table holds an enum value
    // and this branch turns it into the type.
    if (c.failure == Failure::kFormat) {
      EXPECT_THROW(read(), FormatError);
    } else if (c.failure == Failure::kDecode) {
      EXPECT_THROW(read(), ASN1Decode_Failed);
    } else {
      EXPECT_THROW(read(), NoMoreData);
    }
  }
}

// The closing zeros are checked once the content has been delivered.
TEST(OpenEncryptedFileTest, AFileCutAtItsEndFailsAfterItsContent) {
  const std::string report = ReportForTest(3000);
  const std::string file = EncryptForTest(report);
  std::string content;
  EXPECT_THROW(DecryptForTest(file.substr(0, file.size() - 3), 7,
                              {&TestPKI::Instance().Encryption(), 1}, content),
               FormatError);
  // All 3000 bytes arrive before the exception, so a reader must not take received content as
  // proof that the file is whole.
  EXPECT_EQ(content, report);
}

}  // namespace
