/*
 * Tests reading one DER element from a stream, with the lengths it declares. ReadElement runs the
 * reader over a small stack buffer and turns the outcome into a string, either the bytes read or
 * the name of the exception, so that one table covers success and failure. The last test watches
 * how much storage a false length can claim.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/DERElements.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"

namespace {

using namespace std::string_literals;

// Reads one element from the bytes into a buffer over a 16-byte block; the element read, or the
// name of the failure.
std::string ReadElement(const std::string& bytes, std::size_t* storage = nullptr) {
  // Small on purpose: an element over 16 bytes makes the buffer move to storage of its own.
  char block[16];
  GrowableBuffer buffer(MutableByteRange(block, block + sizeof block));
  ConstDataReader reader(bytes);
  std::string result;
  try {
    ReadDERElement(reader, buffer);
    result = std::string(buffer.PendingData().begin, buffer.PendingData().end);
  } catch (const NoMoreData&) {
    result = "NoMoreData";
  } catch (const ASN1Decode_Failed&) {
    result = "ASN1Decode_Failed";
  } catch (const DataOverflow&) {
    result = "DataOverflow";
  }
  if (storage != nullptr) {
    *storage = buffer.StorageSize();
  }
  return result;
}

TEST(DERElementsTest, ReadsExactlyOneElement) {
  // 82 says that two length bytes follow, and 01 00 is 256. With its four header bytes the element
  // has 260 bytes, far more than the block.
  const std::string big = "\x04\x82\x01\x00"s + std::string(256, 'x');
  struct Case {
    const char* name;
    std::string input, expected;
  };
  // Bytes after the element stay unread: in ShortForm 02 01 05 is returned without 30 00. In the
  // last case each 81 has its high bit set, so the identifier goes on past the 16 bytes of room.
  const Case cases[] = {
      {"ShortForm", "\x02\x01\x05\x30\x00"s, "\x02\x01\x05"s},
      {"Empty", "\x05\x00"s, "\x05\x00"s},
      {"LongFormGrowsTheBuffer", big + "tail", big},
      {"MultiByteIdentifier", "\x1F\x81\x01\x01\x07"s, "\x1F\x81\x01\x01\x07"s},
      {"IndefiniteLength", "\x30\x80\x00\x00"s, "ASN1Decode_Failed"},
      {"FiveLengthBytes", "\x04\x85\x00\x00\x00\x00\x01"s, "ASN1Decode_Failed"},
      {"ShortContent", "\x04\x05\x01\x02"s, "NoMoreData"},
      {"NoLength", "\x04"s, "NoMoreData"},
      {"IdentifierBeyondTheRoom", "\x1F"s + std::string(20, '\x81'), "DataOverflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadElement(c.input), c.expected);
  }
}

// A peer's length is not trusted: storage grows only with the bytes that arrive.
TEST(DERElementsTest, HugeLengthWithoutItsBytesReservesLittle) {
  std::size_t storage = 0;
  // The header claims 0xFFFFFFF0 bytes and three follow. The literal is split because abc would
  // otherwise be read as part of the hex escape.
  EXPECT_EQ(ReadElement("\x04\x84\xFF\xFF\xFF\xF0"
                        "abc"s,
                        &storage),
            "NoMoreData");
  EXPECT_LE(storage, 128u * 1024);

  const std::string bytes = "\x7F\x82\x12\x34\x81\x80"s;
  ConstDataReader lengths(bytes);
  // 7F is the length itself, 82 12 34 gives 0x1234, and 81 80 gives 0x80.
  EXPECT_EQ(ReadDERLength(lengths), 0x7Fu);
  EXPECT_EQ(ReadDERLength(lengths), 0x1234u);
  EXPECT_EQ(ReadDERLength(lengths), 0x80u);
}

}  // namespace
