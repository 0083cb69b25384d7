/*
 * Checks the binary field helpers in two forms. The stream helpers write fields to a receiver and
 * read them back from a reader, including text with a length in front. The range helpers work on a
 * caller's bytes and return what is left of the range. Failures are tested along with what they
 * must leave unchanged: the target text, the value or the output bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"

namespace {

using namespace std::literals;

TEST(BinaryFieldsTest, StreamFieldsAreLittleEndian) {
  std::string out;
  StringReceiver receiver(out);
  WriteByte(receiver, 0xAB);
  WriteBool(receiver, true);
  WriteBool(receiver, false);
  WriteUInt32(receiver, 0x04030201u);
  // -2 is stored as 0xFFFFFFFE, which is also what the unsigned read below must return.
  WriteInt32(receiver, -2);
  WriteUInt64(receiver, 0x0807060504030201u);
  WriteLengthPrefixedData(receiver, "hi");
  // The s suffix keeps the zero bytes in the expected string; as a plain literal it would end
  // before its third byte.
  EXPECT_EQ(out,
            "\xAB\x01\x00"
            "\x01\x02\x03\x04"
            "\xFE\xFF\xFF\xFF"
            "\x01\x02\x03\x04\x05\x06\x07\x08"
            "\x02\x00\x00\x00hi"s);

  // The fields carry no type or name, so the reads must follow the order of the writes.
  ConstDataReader reader(out);
  // 0xAB is 171 here, so a result sign-extended to -85 would fail.
  EXPECT_EQ(ReadByte(reader), 0xAB);
  EXPECT_TRUE(ReadBool(reader));
  EXPECT_FALSE(ReadBool(reader));
  EXPECT_EQ(ReadUInt32(reader), 0x04030201u);
  EXPECT_EQ(ReadUInt32(reader), 0xFFFFFFFEu);
  EXPECT_EQ(ReadUInt64(reader), 0x0807060504030201u);
  AutoUString<UTF8> text;
  ReadLengthPrefixedText(reader, text);
  EXPECT_EQ(text, UText<UTF8>("hi"));
  // Nothing may be left over: each read took exactly the bytes its write produced. One more read
  // must then raise.
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_THROW(ReadByte(reader), NoMoreData);
}

TEST(BinaryFieldsTest, AnyNonZeroByteReadsAsTrue) {
  // 0x80 has only its top bit set, so a test of the lowest bit alone would read it as false.
  ConstDataReader reader(UText<UTF8>("\x02\x80"));
  EXPECT_TRUE(ReadBool(reader));
  EXPECT_TRUE(ReadBool(reader));
}

// Only the length of all ones must raise the overflow error. 0xFFFFFFFE is treated as a real
// length and fails because three bytes follow, just as a length of 5 does.
TEST(BinaryFieldsTest, LengthPrefixedTextRefusesBadLengthsAndKeepsTheTarget) {
  struct Case {
    const char* name;
    std::string stream;
    bool overflow;  // RequiredValueWouldOverflow, else NoMoreData
  } const cases[] = {
      {"LengthOfAllOnes",
       "\xFF\xFF\xFF\xFF"
       "abc"s,
       true},
      {"StreamEndsInsideTheText",
       "\x05\x00\x00\x00"
       "abc"s,
       false},
      {"StreamEndsInsideTheLength", "\x05\x00"s, false},
      {"HugeLengthOverAFewBytes",
       "\xFE\xFF\xFF\xFF"
       "abc"s,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConstDataReader reader(c.stream);
    // The old content makes a partial read visible: the text must be unchanged after either
    // exception.
    AutoUString<UTF8> text("kept");
    if (c.overflow) {
      EXPECT_THROW(ReadLengthPrefixedText(reader, text), RequiredValueWouldOverflow);
    } else {
      EXPECT_THROW(ReadLengthPrefixedText(reader, text), NoMoreData);
    }
    EXPECT_EQ(text, UText<UTF8>("kept"));
  }
}

TEST(BinaryFieldsTest, LongLengthPrefixedTextArrivesWhole) {
  std::string payload(200000, 'x');
  // The letters placed every 997 bytes differ from their neighbours (a, j, s, b and so on, as 997
  // mod 26 is 9), so a lost, repeated or swapped block would show in the comparison.
  for (std::size_t i = 0; i < payload.size(); i += 997) {
    payload[i] = static_cast<char>('a' + i % 26);
  }
  std::string stream;
  StringReceiver receiver(stream);
  WriteLengthPrefixedData(receiver, payload);
  ConstDataReader reader(stream);
  AutoUString<UTF8> text;
  ReadLengthPrefixedText(reader, text);
  EXPECT_EQ(text.Text().StdString(), payload);
}

TEST(BinaryFieldsTest, RangeReadersReturnTheRestOrConsumeNothing) {
  const std::string bytes = "\x00\x00\x00\x00\x00\x00\x01\x02"s;
  // 7 is a marker that no successful read here produces, so it shows whether a call has stored
  // anything.
  std::uint64_t value = 7;
  ConstByteRange rest = ReadBigEndian64(UText<UTF8>(bytes), value);
  // The last two bytes give 1 * 256 + 2 = 258.
  EXPECT_EQ(value, 258u);
  EXPECT_TRUE(rest.IsEmpty());
  EXPECT_EQ(rest.begin, bytes.data() + 8);

  value = 7;
  // One byte short of the eight needed; the value must keep its marker.
  EXPECT_THROW(ReadBigEndian64(UText<UTF8>(bytes.data(), bytes.data() + 7), value),
               ConstDataTooSmall);
  EXPECT_EQ(value, 7u);

  const std::string le = "\x01\x02\x03\x04\x05\x06\x07\x08\x09"s;
  std::uint32_t value32 = 0;
  // Four of the nine bytes are consumed, so five are left. The 64-bit read below starts at the
  // front again and leaves one.
  rest = ReadLittleEndian32(UText<UTF8>(le), value32);
  EXPECT_EQ(value32, 0x04030201u);
  EXPECT_EQ(rest.Length(), 5u);
  rest = ReadLittleEndian64(UText<UTF8>(le), value);
  EXPECT_EQ(value, 0x0807060504030201u);
  EXPECT_EQ(UText<UTF8>(rest), UText<UTF8>("\x09"));
  EXPECT_THROW(ReadLittleEndian32(UText<UTF8>(le.data(), le.data() + 3), value32),
               ConstDataTooSmall);
}

TEST(BinaryFieldsTest, RangeWritersWriteNothingWithoutRoom) {
  // Eight dots and the closing zero fill the nine bytes. The writes below reuse this array, so
  // later checks can see bytes left by earlier ones.
  char out[9] = "........";
  MutableByteRange rest = WriteBigEndian64(MutableByteRange(out, out + 9), 0x0102030405060708u);
  EXPECT_EQ(std::string(out, 8), "\x01\x02\x03\x04\x05\x06\x07\x08"s);
  EXPECT_EQ(rest.position, out + 8);
  EXPECT_EQ(rest.end, out + 9);

  // The range is exactly as long as the value, so the returned range must be full.
  rest = WriteLittleEndian64(MutableByteRange(out, out + 8), 0x0102030405060708u);
  EXPECT_EQ(std::string(out, 8), "\x08\x07\x06\x05\x04\x03\x02\x01"s);
  EXPECT_TRUE(rest.IsFull());

  rest = WriteBigEndian32(MutableByteRange(out, out + 4), 0x0A0B0C0Du);
  EXPECT_EQ(std::string(out, 4), "\x0A\x0B\x0C\x0D"s);

  // The range has room for five bytes but only four may be written. The fifth is still the 0x04
  // left by WriteLittleEndian64 above.
  rest = WriteLittleEndian32(MutableByteRange(out, out + 5), 0x0A0B0C0Du);
  EXPECT_EQ(std::string(out, 5), "\x0D\x0C\x0B\x0A\x04"s);
  EXPECT_EQ(rest.position, out + 4);

  // Each range is one byte too short for its value. The four calls share one string, so the last
  // check shows that none of them wrote part of a value before raising.
  std::string untouched(8, '.');
  EXPECT_THROW(WriteBigEndian64(MutableByteRange(untouched.data(), untouched.data() + 7), 1),
               DataTooSmall);
  EXPECT_THROW(WriteLittleEndian64(MutableByteRange(untouched.data(), untouched.data() + 7), 1),
               DataTooSmall);
  EXPECT_THROW(WriteBigEndian32(MutableByteRange(untouched.data(), untouched.data() + 3), 1),
               DataTooSmall);
  EXPECT_THROW(WriteLittleEndian32(MutableByteRange(untouched.data(), untouched.data() + 3), 1),
               DataTooSmall);
  EXPECT_EQ(untouched, std::string(8, '.'));
}

}  // namespace
