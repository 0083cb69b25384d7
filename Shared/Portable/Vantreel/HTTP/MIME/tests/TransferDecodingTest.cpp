#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SelectTransferDecoding.h"
#include "tests/fakes/MessageRecorders.h"

namespace {

using namespace std::string_literals;

std::string Decode(const char* encoding, const std::string& body, std::size_t block) {
  std::string bytes;
  StringReceiver target(bytes);
  TransferDecodingStages stages;
  LineMaker lines(SelectTransferDecoding(encoding, target, stages));
  WriteInBlocks(lines, body, block);
  return bytes;
}

struct DecodingCase {
  const char* encoding;
  std::string body;
  std::string bytes;
};
const DecodingCase kCases[] = {
    {"base64", "aGVs\r\nbG8=", "hello"},
    {"BASE64", "aGVs\r\nbG8=", "aGVs\r\nbG8="},  // names are compared as written
    {"7bit", "a\nb\r\n", "a\r\nb\r\n"},
    {"x-unknown", "a\rb", "a\r\nb"},
    {"quoted-printable", "=41=42", "AB"},
    {"quoted-printable", "=3D=3d=0D=0A=FF", "==\r\n\xFF"s},
    {"quoted-printable", "a=4\nb=\n=G1=", "a=4\r\nb=\r\n=G1="},
    {"quoted-printable", "x =3d", "x ="},
    {"quoted-printable", "a \t b  \t\r\n=20 \n", "a \t b\r\n \r\n"},
    {"quoted-printable", std::string(100, ' ') + "x", std::string(100, ' ') + "x"},
};

// An escape or a run of blanks may be cut between any two pieces of a line.
TEST(SelectTransferDecodingTest, DecodedBytesDoNotDependOnHowTheBodyIsCut) {
  for (const DecodingCase& c : kCases) {
    for (std::size_t block : {1, 2, 3, 1024}) {
      SCOPED_TRACE(std::string(c.encoding) + ": " + c.body + ", block " + std::to_string(block));
      EXPECT_EQ(Decode(c.encoding, c.body, block), c.bytes);
    }
  }
}

}  // namespace
