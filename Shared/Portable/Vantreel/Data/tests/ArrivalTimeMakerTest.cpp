#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ArrivalTimeMaker.h"
#include "Shared/Portable/Vantreel/Data/ArrivalTimeWriter.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"

namespace {

using namespace std::literals;

struct Arrival {
  std::uint64_t offset, length;
  std::uint32_t time, wraps;
  bool operator==(const Arrival&) const = default;
};

// Records the calls it gets; Begin and End as counts.
class ArrivalRecorder : public ArrivalTimeReceiver {
 public:
  void Begin() override { ++begins; }
  void Arrival(std::uint64_t offset, std::uint64_t length, std::uint32_t time,
               std::uint32_t wrapCount) override {
    arrivals.push_back({offset, length, time, wrapCount});
  }
  void End() override { ++ends; }

  std::vector<::Arrival> arrivals;
  int begins = 0;
  int ends = 0;
};

// The stream the writer makes of the arrivals.
std::string Written(const std::vector<Arrival>& arrivals) {
  std::string stream;
  StringReceiver target(stream);
  ArrivalTimeWriter writer(target);
  writer.Begin();
  for (const Arrival& a : arrivals) {
    writer.Arrival(a.offset, a.length, a.time, a.wraps);
  }
  writer.End();
  return stream;
}

// Feeds the stream to a maker in blocks of the given sizes, taken in turn.
ArrivalRecorder ReadInBlocks(const std::string& stream, std::vector<std::size_t> blocks) {
  ArrivalRecorder recorder;
  ArrivalTimeMaker maker(recorder);
  maker.Begin();
  std::size_t at = 0;
  for (std::size_t turn = 0; at < stream.size(); ++turn) {
    const std::size_t n = std::min(blocks[turn % blocks.size()], stream.size() - at);
    maker.Write(stream.data() + at, stream.data() + at + n);
    at += n;
  }
  maker.End();
  return recorder;
}

// The reader gives back what the writer wrote, however the stream is cut, and counts a wrap for
// every reading smaller than the one before it (the writer does not send wrap counts).
TEST(ArrivalTimeMakerTest, ReadsWhatTheWriterWroteInAnyBlocks) {
  const std::vector<Arrival> sent = {{0, 100, 5000, 0},
                                     {100, 2048, 0xFFFFFF00u, 0},
                                     {2148, 7, 0x10, 0},
                                     {2155, 0, 0x20, 0},
                                     {2155, 1, 0x05, 0}};
  const std::vector<Arrival> expected = {{0, 100, 5000, 0},
                                         {100, 2048, 0xFFFFFF00u, 0},
                                         {2148, 7, 0x10, 1},
                                         {2155, 0, 0x20, 1},
                                         {2155, 1, 0x05, 2}};
  const std::string stream = Written(sent);
  for (const std::vector<std::size_t>& blocks :
       std::vector<std::vector<std::size_t>>{{stream.size()}, {1}, {3, 5}, {5, 3}, {9}, {2, 7}}) {
    SCOPED_TRACE("first block " + std::to_string(blocks[0]));
    const ArrivalRecorder read = ReadInBlocks(stream, blocks);
    EXPECT_EQ(read.arrivals, expected);
    EXPECT_EQ(read.begins, 1);
    EXPECT_EQ(read.ends, 1);
  }
}

TEST(ArrivalTimeMakerTest, IgnoresEverythingAfterAnUnknownVersion) {
  std::string stream = Written({{0, 10, 1, 0}, {10, 10, 2, 0}});
  stream[0] = 1;
  for (std::size_t block : {1, 3, 100}) {
    EXPECT_TRUE(ReadInBlocks(stream, {block}).arrivals.empty());
  }
}

TEST(ArrivalTimeMakerTest, DropsAnIncompleteRecordAndStartsAfreshWhenBegunAgain) {
  ArrivalRecorder recorder;
  ArrivalTimeMaker maker(recorder);
  const std::string first = Written({{0, 10, 50, 0}, {10, 4, 60, 0}});
  maker.Begin();
  maker.Write(first.data(), first.data() + first.size() - 3);  // the second record cut short
  maker.End();
  EXPECT_EQ(recorder.arrivals, (std::vector<Arrival>{{0, 10, 50, 0}}));

  // A new stream: offset, last reading, wrap count and version are those of a fresh maker.
  const std::string second = Written({{0, 3, 40, 0}});
  maker.Begin();
  maker.Write(second.data(), second.data() + second.size());
  maker.End();
  EXPECT_EQ(recorder.arrivals.back(), (Arrival{0, 3, 40, 0}));
}

}  // namespace
