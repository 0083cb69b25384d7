// The back channel of a dynamically throttled download: a client's arrival reports, read by the
// ArrivalTimeMaker into the DynamicThrottlePolicy of a sender's throttle. Never fails. Whatever the
// client sends: the reports are the same in any cutting of the stream, the policy's charges are
// never negative, and the throttle never waits longer than its two debt ceilings allow. The input
// is a byte of block size, then the stream; writes of 2,048 bytes happen between the blocks.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ArrivalTimeMaker.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledDataWriter.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Report {
  std::uint64_t offset, length;
  std::uint32_t time, wraps;
  bool operator==(const Report&) const = default;
};

class Recorder : public ArrivalTimeReceiver {
 public:
  void Arrival(std::uint64_t offset, std::uint64_t length, std::uint32_t time,
               std::uint32_t wraps) override {
    reports.push_back({offset, length, time, wraps});
  }
  std::vector<Report> reports;
};

std::vector<Report> ReadInBlocks(std::string_view stream, std::size_t block) {
  Recorder recorder;
  ArrivalTimeMaker maker(recorder);
  maker.Begin();
  for (std::size_t at = 0; at < stream.size(); at += block) {
    const std::size_t n = std::min(block, stream.size() - at);
    maker.Write(stream.data() + at, stream.data() + at + n);
  }
  maker.End();
  return recorder.reports;
}

// The longest wait the throttle may set: both debt ceilings.
constexpr std::uint64_t kLongestWait =
    ThrottledDataWriter::kShortDebtCeiling + 19'476'383 + ThrottledDataWriter::kMinimumDelay;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = 1 + input.TakeByte() % 32;
  const std::string_view stream = input.Rest();
  FUZZ_CHECK(ReadInBlocks(stream, block) == ReadInBlocks(stream, stream.size() + 1));

  ThrottledDataWriter writer;
  ThrottleShares shares;
  shares.percentage = 0.5;
  writer.ApplyRates(DownloadThrottleOptions(0, "", DynamicThrottleOptions(true, 0, 0, 0)), true,
                    shares);
  std::uint64_t now = 1'000'000;
  writer.Throttle().Start(now);
  writer.BackChannel().Begin();
  for (std::size_t at = 0; at < stream.size(); at += block) {
    now += 1'000;
    const std::uint32_t offered = writer.Throttle().Allowance();
    const std::uint32_t sent = std::min<std::uint32_t>(offered, 2'048);
    writer.Throttle().OnSent(now, sent, offered);
    const std::uint64_t next = writer.Throttle().NextSendTime();
    FUZZ_CHECK(next >= now && next - now <= kLongestWait);
    FUZZ_CHECK(writer.Throttle().ShortDebt() >= 0 && writer.Throttle().LongDebt() >= 0);
    const std::size_t n = std::min(block, stream.size() - at);
    writer.TakeBackChannel(ConstByteRange(stream.data() + at, stream.data() + at + n), now);
    FUZZ_CHECK(writer.Policy().EffectiveRate() > 0.0);
  }
  return 0;
}
