/*
 * Checks how a download's send rate is worked out, from the throttle headers of a request to the
 * limits that a writer's policy ends up with. ReadThrottleHeaders turns headers into options,
 * ThrottleShares divides the configured server rates by the number of senders and holds the group
 * counts, and ApplyRates combines both into the writer's policy. The policy is readable only as a
 * result, so each test applies rates first and then looks at the maximum rate, the link share or
 * the next send time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadThrottleHeaders.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottleShares.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledDataWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// One request's headers and the options they must give; a zero or an empty group means that the
// request set no such value.
struct HeaderCase {
  const char* name;
  // A list of pairs rather than a map, so that a name can occur twice and the order of adding is
  // kept.
  std::vector<std::pair<const char*, const char*>> headers;
  std::int64_t bytesPerSecond;
  const char* group;
  bool dynamic;
  std::int64_t maximum, minimum;
  int percentage;
};

// Bad numbers are dropped whole, not cut short or clamped: "12ab" gives 0 rather than 12, and
// 9223372036854775808, one above INT64_MAX, gives 0 as well. Only the percentage is clamped, 250
// becoming 100.
const HeaderCase kHeaderCases[] = {
    {"NoHeaders", {}, 0, "", false, 0, 0, 0},
    {"FixedRateInAGroup",
     {{"X-VYD-Download-BytesPerSecond", "10000"}, {"x-vyd-download-throttlegroup", "site 1"}},
     10'000, "site 1", false, 0, 0, 0},
    {"IPAddressGroupIsTheClient", {{"x-vyd-download-throttlegroup", "IPAddress"}}, 0, "127.0.0.2",
     false, 0, 0, 0},
    {"DynamicValues",
     {{"x-vyd-dynamic-enabled", "1"},
      {"x-vyd-dynamic-maxbytespersecond", "500000"},
      {"x-vyd-dynamic-minbytespersecond", "1000"},
      {"x-vyd-dynamic-percentage", "40"}},
     0, "", true, 500'000, 1'000, 40},
    {"PercentageAbove100Is100", {{"x-vyd-dynamic-percentage", "250"}}, 0, "", false, 0, 0, 100},
    {"LettersAreNone",
     {{"x-vyd-dynamic-percentage", "abc"},
      {"x-vyd-dynamic-enabled", "yes"},
      {"x-vyd-download-bytespersecond", "12ab"}},
     0, "", false, 0, 0, 0},
    {"EnabledZeroIsOff", {{"x-vyd-dynamic-enabled", "0"}}, 0, "", false, 0, 0, 0},
    {"LargestSignedRateIsKept", {{"x-vyd-download-bytespersecond", "9223372036854775807"}},
     INT64_MAX, "", false, 0, 0, 0},
    {"AboveTheSignedRangeIsNone",
     {{"x-vyd-download-bytespersecond", "9223372036854775808"},
      {"x-vyd-dynamic-maxbytespersecond", "99999999999999999999999"}},
     0, "", false, 0, 0, 0},
    {"OnlyTheFirstValueCounts",
     {{"x-vyd-download-bytespersecond", "7"}, {"x-vyd-download-bytespersecond", "9"}},
     7, "", false, 0, 0, 0},
};

TEST(ThrottledDataWriterTest, ReadsTheRequestsThrottleHeaders) {
  // Must be the address that the IPAddressGroupIsTheClient row expects as its group name.
  const IPAddress client = IPAddress::Parse("127.0.0.2");
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    HTTPHeaderMap headers;
    for (const auto& [name, value] : c.headers) {
      headers.Add(name, value);
    }
    const DownloadThrottleOptions options = ReadThrottleHeaders(headers, client);
    EXPECT_EQ(options.bytesPerSecond, c.bytesPerSecond);
    EXPECT_EQ(std::string(options.group.Text().View()), c.group);
    EXPECT_EQ(options.dynamic.enabled, c.dynamic);
    EXPECT_EQ(options.dynamic.maximumBytesPerSecond, c.maximum);
    EXPECT_EQ(options.dynamic.minimumBytesPerSecond, c.minimum);
    EXPECT_EQ(options.dynamic.percentage, c.percentage);
  }
}

// The maximum rate the policy was given, in bytes per second.
double MaxBytesPerSecond(ThrottledDataWriter& writer) { return writer.Policy().MaxRate() * 1e6; }

// GoogleTest builds a new fixture for each test, so rates set in one configuration do not leak
// into the next test.
class ThrottleSharesTest : public ::testing::Test {
 protected:
  ScratchDirectory scratch_;
  HTTPServerConfiguration configuration_{"VYDRelay"};
};

TEST_F(ThrottleSharesTest, ServerRateIsSharedEvenlyAmongTheSenders) {
  configuration_.ThrottleKBPS = 100;
  ThrottledDataWriter writer;
  // Empty options carry no rate of their own, which leaves the server's share as the only limit.
  writer.ApplyRates({}, false, ThrottleShares(configuration_, 4, {}));
  EXPECT_NEAR(MaxBytesPerSecond(writer), 25'600, 1e-6);
  writer.ApplyRates({}, false, ThrottleShares(configuration_, 3, {}));
  // Shares are whole bytes: 100 * 1,024 / 3 is 34,133.33, cut to 34,133.
  EXPECT_NEAR(MaxBytesPerSecond(writer), 34'133, 1e-6);

  configuration_.ThrottleKBPS = 0;
  writer.ApplyRates({}, false, ThrottleShares(configuration_, 3, {}));
  EXPECT_GT(MaxBytesPerSecond(writer), 1e18);  // no limit
  // 1 / 5,000 would be cut to 0, so a share is raised to at least 1.
  EXPECT_EQ(ThrottleShares::PerSenderShare(1, 5'000), 1u);
}

TEST_F(ThrottleSharesTest, RequestRateIsSharedWithinItsGroup) {
  const IPAddress client = IPAddress::Parse("127.0.0.2");
  HTTPHeaderMap headers;
  headers.Add("x-vyd-download-bytespersecond", "10000");
  headers.Add("x-vyd-download-throttlegroup", "IPAddress");
  const DownloadThrottleOptions options = ReadThrottleHeaders(headers, client);
  ThrottleGroupCounts groups;
  // The key is the client's address as text, because the group name "IPAddress" was replaced by it
  // when the headers were read; 10,000 / 3 then gives 3,333.
  groups[CopiedUString<UTF8>("127.0.0.2")] = 3;
  ThrottledDataWriter writer;
  writer.ApplyRates(options, false, ThrottleShares(configuration_, 3, groups));
  EXPECT_NEAR(MaxBytesPerSecond(writer), 3'333, 1e-6);

  // Asking 2 bytes per second in a group of three gives each 1, which the policy raises to its
  // lowest maximum rate (102.4 bytes per second).
  DownloadThrottleOptions slow = options;
  slow.bytesPerSecond = 2;
  // The returned fixed rate is the share before the policy raises it, hence 1 here and 102.4
  // below.
  EXPECT_EQ(writer.ApplyRates(slow, false, ThrottleShares(configuration_, 3, groups)).fixed, 1u);
  EXPECT_NEAR(MaxBytesPerSecond(writer), 102.4, 1e-9);

  // The server's own share wins when it is lower.
  configuration_.ThrottleKBPS = 1;
  // 1,024 / 3 is 341, below the 3,333 of the request's group.
  writer.ApplyRates(options, false, ThrottleShares(configuration_, 3, groups));
  EXPECT_NEAR(MaxBytesPerSecond(writer), 341, 1e-6);
}

// A dynamic sender takes the dynamic limits and ignores the fixed ones; a request that asks for
// dynamic throttling on a server that does not allow it is a plain sender at its fixed rate.
TEST_F(ThrottleSharesTest, DynamicAndPlainSendersTakeTheirOwnLimits) {
  configuration_.ThrottleKBPS = 10;
  configuration_.DynamicThrottleMaxKBPS = 200;
  configuration_.DynamicThrottleMinKBPS = 8;
  configuration_.DynamicThrottlePercentage = 0.9;
  DownloadThrottleOptions options;
  options.bytesPerSecond = 1'000;
  options.dynamic = DynamicThrottleOptions(true, 150'000, 0, 60);

  ThrottledDataWriter dynamic;
  // The second argument decides whether the sender is dynamic; the same options are applied with
  // false below. The fixed limits, 5,120 from the server and 1,000 from the request, have no
  // effect here.
  dynamic.ApplyRates(options, true, ThrottleShares(configuration_, 2, {}));
  EXPECT_NEAR(MaxBytesPerSecond(dynamic), 102'400, 1e-6);  // min(200 KB / 2, 150,000)
  EXPECT_DOUBLE_EQ(dynamic.Policy().LinkShare(), 0.45);     // min(0.9 / 2, 0.6)
  // The minimum rate (4,096 bytes per second) caps the wait after a whole allowance.
  dynamic.Throttle().Start(0);
  // Ten seconds of debt would hold the sender far longer than the minimum rate allows: 2,048 bytes
  // at 4,096 per second is half a second, so the next send falls at 500,000 microseconds on a
  // clock started at 0.
  dynamic.Throttle().AddDebt(10'000'000, 0);
  dynamic.Throttle().OnSent(0, 2'048, 2'048);
  EXPECT_EQ(dynamic.Throttle().NextSendTime(), 500'000u);

  ThrottledDataWriter plain;
  plain.ApplyRates(options, false, ThrottleShares(configuration_, 2, {}));
  EXPECT_NEAR(MaxBytesPerSecond(plain), 1'000, 1e-6);  // min(10 KB / 2, 1,000)
  EXPECT_DOUBLE_EQ(plain.Policy().LinkShare(), 1.0);
}

}  // namespace
