#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ArrivalTimeWriter.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"

namespace {

using namespace std::literals;

struct Record {
  std::uint64_t offset, length;
  std::uint32_t time, wraps;
  bool operator==(const Record&) const = default;
};

// Reads the stream back the way the throttling peer does: a stream not starting with 0x00 is
// ignored; each 8-byte record is a length and a time, most significant byte first; offsets run on
// and a time smaller than the previous one counts a wrap.
std::vector<Record> Decode(const std::string& stream) {
  std::vector<Record> records;
  if (stream.empty() || stream[0] != 0) {
    return records;
  }
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      v = (v << 8) | static_cast<unsigned char>(stream[at + i]);
    }
    return v;
  };
  std::uint64_t offset = 0;
  std::uint32_t wraps = 0;
  std::uint32_t previous = 0;
  for (std::size_t at = 1; at + 8 <= stream.size(); at += 8) {
    const std::uint32_t length = be32(at);
    const std::uint32_t time = be32(at + 4);
    if (!records.empty() && time < previous) {
      ++wraps;
    }
    records.push_back({offset, length, time, wraps});
    offset += length;
    previous = time;
  }
  return records;
}

TEST(ArrivalTimeWriterTest, WritesConsecutivePiecesOnly) {
  std::string stream;
  StringReceiver target(stream);
  ArrivalTimeWriter writer(target);
  const std::uint32_t t1 = 0x01020304, t2 = 0xA0B0C0D0;
  writer.Begin();
  writer.Arrival(0, 10, t1, 0);
  writer.Arrival(20, 5, 0x55555555, 0);  // not where the pieces so far end
  writer.Arrival(10, 10, t2, 7);         // the wrap count is not written
  writer.End();
  EXPECT_EQ(stream,
            "\x00"
            "\x00\x00\x00\x0A\x01\x02\x03\x04"
            "\x00\x00\x00\x0A\xA0\xB0\xC0\xD0"s);
  EXPECT_EQ(Decode(stream), (std::vector<Record>{{0, 10, t1, 0}, {10, 10, t2, 0}}));
}

TEST(ArrivalTimeWriterTest, WritesTheLowLengthBitsAndTheReaderCountsWraps) {
  std::string stream;
  StringReceiver target(stream);
  ArrivalTimeWriter writer(target);
  writer.Begin();
  writer.Arrival(0, 0x100000002u, 0xFFFFFFF0u, 0);
  writer.Arrival(0x100000002u, 3, 0x10, 1);
  writer.End();
  // The first length is cut to its low 32 bits on the wire, but the writer's own offset runs on
  // with the full length, so the second arrival is still taken.
  EXPECT_EQ(Decode(stream), (std::vector<Record>{{0, 2, 0xFFFFFFF0u, 0}, {2, 3, 0x10, 1}}));

  writer.Begin();  // a second stream starts at offset 0 again
  writer.Arrival(0, 1, 1, 0);
  EXPECT_EQ(Decode(stream), (std::vector<Record>{{0, 1, 1, 0}}));
}

}  // namespace
