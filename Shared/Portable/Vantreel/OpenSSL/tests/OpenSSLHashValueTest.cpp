#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/Data/VectorAppender.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/XML/XMLWriter.h"

namespace {

using namespace std::string_literals;

const std::string kABCSHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string Binary(const OpenSSLHashValue& value) {
  std::string bytes;
  StringReceiver receiver(bytes);
  value.WriteBinary(receiver);
  return bytes;
}

OpenSSLHashValue FromBinary(const std::string& bytes) {
  ConstDataReader reader(bytes);
  return OpenSSLHashValue::ReadBinary(reader);
}

TEST(OpenSSLHashValueTest, EmptyValuesAndOtherAlgorithmsEqualNothing) {
  const std::string digest(32, '\x5A');
  const OpenSSLHashValue sha256(digest, kSHA256NID);
  EXPECT_EQ(sha256, OpenSSLHashValue(digest, "SHA-256"));
  EXPECT_NE(sha256, OpenSSLHashValue(digest, kSHA1NID));
  EXPECT_NE(OpenSSLHashValue(), OpenSSLHashValue());
  EXPECT_NE(OpenSSLHashValue(kSHA1NID), OpenSSLHashValue(kSHA1NID));

  EXPECT_EQ(OpenSSLHashValue(std::string(64, 'x'), kSHA512NID).Length(), 64u);
  const OpenSSLHashValue tooLong(std::string(65, 'x'), kSHA512NID);
  EXPECT_TRUE(tooLong.IsEmpty());
  EXPECT_NE(tooLong, tooLong);
  EXPECT_THROW(OpenSSLHashValue(digest, 5), OpenSSLBadHashValueAlgorithm);
  EXPECT_THROW(OpenSSLHashValue(digest, "sha2"), OpenSSLBadHashValueAlgorithm);
  EXPECT_THROW(OpenSSLHashValue().Algorithm(), OpenSSLNoAlgorithm);
  EXPECT_THROW(OpenSSLHashValue().AlgorithmName(), InvalidHashAlgorithmNID);
}

TEST(OpenSSLHashValueTest, JSONFormHoldsNameAndHexDigits) {
  const OpenSSLHashValue value = HashValueFromHex(kABCSHA256, kSHA256NID);
  UStringBuilder<UTF8> text;
  JSONWriter writer(text);
  writer.Begin();
  WriteHashValue(writer, value);
  writer.End();
  EXPECT_EQ(text.Text(), R"({"algorithm":"sha256","value":")" + kABCSHA256 + R"("})");
  EXPECT_EQ(value.ToHexStdString(), kABCSHA256);

  const auto parse = [](const std::string& json) {
    ConstDataReader reader(json);
    return ReadHashValue(ParseJSON(reader));
  };
  EXPECT_EQ(parse(text.Text().StdString()), value);
  EXPECT_EQ(parse(R"({"value":"A9993E36","algorithm":"SHA1"})").ToHexStdString(), "a9993e36");
  EXPECT_THROW(parse(R"({"algorithm":"sha1"})"), NoSuchJSONValue);
  EXPECT_THROW(parse(R"({"algorithm":"sha3","value":"00"})"), OpenSSLBadHashValueAlgorithm);
  EXPECT_THROW(parse(R"({"algorithm":"sha1","value":"0g"})"), InvalidHexDigit);
  EXPECT_THROW(parse(R"({"algorithm":"sha1","value":"abc"})"), InvalidHexDigit);
}

TEST(OpenSSLHashValueTest, BinaryFormIsShortForSHA1AndMarkedForTheOthers) {
  const std::string digest = "\x01\x02\x03"s;
  EXPECT_EQ(Binary(OpenSSLHashValue(digest, kSHA1NID)), "\x03\0\0\0\x01\x02\x03"s);
  EXPECT_EQ(Binary(OpenSSLHashValue(digest, kSHA256NID)),
            "\xFF\xFF\xFF\xFF\x03\0\0\0\x01\x02\x03\xA0\x02\0\0"s);

  for (const std::int32_t nid :
       {kMD5NID, kSHA1NID, kSHA224NID, kSHA256NID, kSHA384NID, kSHA512NID}) {
    SCOPED_TRACE(nid);
    const OpenSSLHashValue value(std::string(64, static_cast<char>(nid)), nid);
    const OpenSSLHashValue read = FromBinary(Binary(value));
    EXPECT_EQ(read, value);
    EXPECT_EQ(read.AlgorithmNID(), nid);
  }

  EXPECT_THROW(FromBinary("\x41\0\0\0"s + std::string(65, 'x')), FormatError);
  EXPECT_THROW(FromBinary("\xFF\xFF\xFF\xFF\x01\0\0\0\x01\0\0\0\0"s), OpenSSLBadHashValueAlgorithm);
  EXPECT_THROW(FromBinary("\xFF\xFF\xFF\xFF\x01\0\0\0\x01\x05\0\0\0"s),
               OpenSSLBadHashValueAlgorithm);
  EXPECT_THROW(FromBinary("\x14\0\0\0\x01"s), NoMoreData);
  try {
    Binary(OpenSSLHashValue());
    ADD_FAILURE();
  } catch (const OpenSSLNoAlgorithm& failure) {
    EXPECT_STREQ(failure.what(), "No algorithm specified in OpenSSLHashValue.");
  }
}

TEST(OpenSSLHashValueTest, XMLFormNamesTheAlgorithmOnlyOfAComputedValue) {
  const auto write = [](const OpenSSLHashValue& value) {
    UStringBuilder<UTF8> text;
    XMLWriter writer(text, 2);
    writer.StartDocument(false);
    writer.StartElement("hash");
    WriteHashValueXML(writer, value);
    writer.EndDocument(true);
    return text.Text().StdString();
  };
  EXPECT_EQ(write(OpenSSLHashValue("\xAB\x01"s, kSHA1NID)),
            R"(<?xml version="1.0" encoding="UTF-8"?><hash hashAlgorithm="sha1">ab01</hash>)");
  EXPECT_EQ(write(OpenSSLHashValue(kSHA1NID)),
            R"(<?xml version="1.0" encoding="UTF-8"?><hash></hash>)");
}

}  // namespace
