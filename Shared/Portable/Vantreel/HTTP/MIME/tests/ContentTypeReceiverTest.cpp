/*
 * Feeds Content-Type values through a StructuredFieldMaker into a ContentTypeReceiver and compares
 * the type index, code and parameters then read from the receiver. A table holds the accepted
 * values, each sent in several block sizes, so that state kept between two writes is exercised.
 * Further tests cover values that must throw InvalidMIMEData and what Reset leaves behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"
#include "tests/fakes/MessageRecorders.h"

namespace {

void Parse(ContentTypeReceiver& receiver, const std::string& value, std::size_t block) {
  StructuredFieldMaker maker(receiver);
  WriteInBlocks(maker, value, block);
}

// The code holds the type index above its low 12 bits: in each row code / 4096 is typeIndex. So
// 20491 is 5 * 4096 + 11, index 5 for multipart and 11 for signed. Parameters a row leaves out
// must read back empty, which also shows that none is carried over from the value before.
struct ContentTypeCase {
  std::string value;
  std::uint32_t typeIndex;
  std::uint32_t code;
  std::string boundary = "";
  std::string charset = "";
  std::string protocol = "";
  std::string type = "";
  HashAlgorithmSet micAlg = HashAlgorithmSet();
};
// Longer than the 80 bytes its row expects to be kept. It must stand above kCases, since both are
// initialized at run time in the order of the file.
const std::string kLongBoundary(100, 'b');
// Of two boundary parameters the later counts, whatever the case of its name. The charset comes
// out in lower case, the type parameter as written.
const ContentTypeCase kCases[] = {
    {"", 0, 0},
    {"text/plain", 0, 0},
    {"TEXT/PLAIN", 0, 0},
    {"text/html (a comment)", 0, 3},
    {"image/x-foo", 1, 4103},
    {"foo/bar", 7, 28672},
    {"application/x-pkcs7-signature", 4, 16408},
    {"application/pkcs7-signature", 4, 16408},
    {"application/x-unknown", 4, 16431},
    {"video/x-mpeg", 3, 12288},
    {"multipart/x-directory2", 5, 20493},
    {R"(multipart/signed; protocol="application/x-pkcs7-signature"; micalg=sha1; boundary=xyz)", 5,
     20491, "xyz", "", "application/x-pkcs7-signature", "", HashAlgorithmSet(64)},
    {R"(multipart/signed; micalg="SHA-256, md5, x-unknown"; micalg="sha1,sha-256")", 5, 20491, "",
     "", "", "", HashAlgorithmSet(64, 672)},
    // A "micalg" name over 20 bytes is no digest name: left out, not a failure.
    {"multipart/signed; micalg=\"sprloal\xFFoshpl`c\xE6tionry, sha1\"", 5, 20491, "", "", "", "",
     HashAlgorithmSet(64)},
    {R"(multipart/mixed; boundary="a b")", 5, 20480, "a b"},
    {"multipart/mixed; boundary=" + kLongBoundary, 5, 20480, kLongBoundary.substr(0, 80)},
    {R"(multipart/mixed; boundary="a\"b")", 5, 20480, "a\"b"},
    {"multipart/mixed; boundary=a; Boundary=b", 5, 20480, "b"},
    {R"(text/plain; charset="UTF-8")", 0, 0, "", "utf-8"},
    {R"(multipart/related; type="Text/XML"; start="<a@b>")", 5, 20489, "", "", "", "Text/XML"},
    // Unquoted, "/" and "=" end a value: the piece after "/" is read as a subtype.
    {"multipart/mixed; boundary=a/signed", 5, 20491, "a"},
};

// Names and parameters must not depend on how the header value arrives (a quote and its backslash
// in separate writes included).
TEST(ContentTypeReceiverTest, CodesAndParametersDoNotDependOnHowTheValueIsCut) {
  ContentTypeReceiver receiver;  // reused: every value starts from text/plain
  for (const ContentTypeCase& c : kCases) {
    for (std::size_t block : {1, 2, 3, 1024}) {
      SCOPED_TRACE(c.value + ", block " + std::to_string(block));
      Parse(receiver, c.value, block);
      EXPECT_EQ(receiver.TypeIndex(), c.typeIndex);
      EXPECT_EQ(receiver.Code(), c.code);
      EXPECT_EQ(receiver.Boundary(), UText<UTF8>(c.boundary));
      EXPECT_EQ(receiver.Charset(), UText<UTF8>(c.charset));
      EXPECT_EQ(receiver.Protocol(), UText<UTF8>(c.protocol));
      EXPECT_EQ(receiver.TypeParameter(), UText<UTF8>(c.type));
      EXPECT_TRUE(receiver.MicAlg() == c.micAlg);
    }
  }
}

TEST(ContentTypeReceiverTest, UnexpectedDelimitersAndControlBytesAreInvalid) {
  for (const char* value :
       {"text/plain, x", "text/plain,", "text@plain", "\x01text/plain", "text/\x01plain"}) {
    for (std::size_t block : {1, 1024}) {
      SCOPED_TRACE(std::string(value) + ", block " + std::to_string(block));
      // New for each value, since a throw can leave a receiver half-way through one.
      ContentTypeReceiver receiver;
      EXPECT_THROW(Parse(receiver, value, block), InvalidMIMEData);
    }
  }
}

TEST(ContentTypeReceiverTest, ResetGivesTheDefaultOfAnUnreadType) {
  ContentTypeReceiver receiver;
  Parse(receiver, "multipart/mixed; boundary=x; charset=a; micalg=sha1", 1024);
  // Reset must clear the parameters as well as set the code, or the old boundary would seem to
  // belong to the new type.
  receiver.Reset(kMediaTypeMultipartSigned);
  EXPECT_EQ(receiver.Code(), kMediaTypeMultipartSigned);
  EXPECT_EQ(receiver.TypeIndex(), kMediaTypeMultipart);
  EXPECT_TRUE(receiver.Boundary().IsEmpty());
  EXPECT_TRUE(receiver.Charset().IsEmpty());
  EXPECT_TRUE(receiver.MicAlg().IsEmpty());
  receiver.Reset();
  EXPECT_EQ(receiver.Code(), kMediaTypeTextPlain);
}

}  // namespace
