// The real VYDRelay's resident size under a flood of JSON values: what a client's requests can make
// it hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Shared/Portable/Vantreel/Data/DataFilterer.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/ResidentSize.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/integration/RoadTestSupport.h"

namespace {

constexpr std::uint64_t kMiB = kBytesPerMiB;

// "[0,0,...,0]" of about `bytes` bytes, deflated as it streams, so the test never holds it.
std::string DeflatedZeros(std::size_t bytes) {
  std::string deflated;
  StringReceiver collected(deflated);
  ZlibCompressor compressor;
  DataFilterer filterer(collected, compressor);
  std::string block(1 << 16, ',');
  for (std::size_t i = 1; i < block.size(); i += 2) {
    block[i] = '0';
  }
  filterer.Begin();
  const std::string start = "[0";
  filterer.Write(start.data(), start.data() + start.size());
  for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
    filterer.Write(block.data(), block.data() + block.size());
  }
  const std::string end = "]";
  filterer.Write(end.data(), end.data() + end.size());
  filterer.End();
  return deflated;
}

std::string Post(const std::string& path, const std::string& body, bool deflated) {
  return "POST " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n" +
         (deflated ? "Content-Encoding: deflate\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What one path of a JSON body takes: the small body of a request that it answers 200.
struct JSONPath {
  const char* path;
  const char* accepted;
};

const JSONPath kPaths[] = {
    {"/mailbox-request", R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[]})"},
    {"/notify", "{}"},
    {"/relay-status", R"([{"ComputerID":7,"Status":[]}])"},
};

// The real relay, its notifications admitted from 127.0.0.2, where its registration list holds
// the child relay 7 (so that relay statuses are taken from there).
struct RelayRequestMemoryTest : ::testing::Test {
  RelayRequestMemoryTest() {
    port = SeedRelayRoot();
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Notify", "AllowedSenders",
                                         "127.0.0.2"));
    const std::int64_t now = Clock::System().WallMicroseconds() / 1'000'000;
    std::ofstream(ClientRegisterSettings().RegistrationListLocation().Text().StdString())
        << "7\t127.0.0.2\t0\t" << now << "\t\t\t\t1\n";
  }
  ~RelayRequestMemoryTest() override {
    if (relay) {
      relay->Signal(SIGTERM);
      EXPECT_EQ(relay->Finish(), 0);
    }
  }
  ClientAnswer Ask(const std::string& request) {
    TestClient client(port);
    client.Send(request);
    return client.ReadAnswer();
  }

  const ScratchDirectory scratch;
  std::uint16_t port = 0;
  OwnClientReceiver ownClient;
  std::optional<RelayProcess> relay;
};

// A body of 98 KB that inflates to 98 MB of "[0,0,...]" is refused on each path of a JSON body;
// the relay's resident size rises by less than 64 MiB while it reads it and comes back within
// 16 MiB of where it was; and the path still takes a good request afterwards.
TEST_F(RelayRequestMemoryTest, AFloodOfValuesIsRefusedWithinBoundedMemory) {
  ASSERT_TRUE(StartListeningRelay(relay, ownClient)) << ReadFile(scratch.Path("logfile.txt"));
  const int pid = relay->ProcessId();
  const std::string flood = DeflatedZeros(98'000'000);
  ASSERT_LT(flood.size(), 120'000u);
  // Every path once, so that the threads and the caches of a request are there before measuring.
  for (const JSONPath& row : kPaths) {
    ASSERT_EQ(Ask(Post(row.path, row.accepted, false)).status, 200) << row.path;
  }
  for (const JSONPath& row : kPaths) {
    SCOPED_TRACE(row.path);
    static_cast<void>(ResetPeakResidentBytes(pid));
    const std::uint64_t before = StatusBytes("VmRSS", pid);
    ASSERT_NE(before, UINT64_MAX);
    EXPECT_NE(Ask(Post(row.path, flood, true)).status, 200);
    // The relay is built as this test is: under a sanitizer its size is not its own either.
    if (kResidentSizeIsOurs) {
      const std::uint64_t peak = StatusBytes("VmHWM", pid);
      EXPECT_LT(peak, before + 64 * kMiB) << "peak " << peak << ", before " << before;
      // The request's thread frees what it built before it answers; allow it to end.
      EXPECT_TRUE(WaitFor([&] { return StatusBytes("VmRSS", pid) < before + 16 * kMiB; }))
          << "after " << StatusBytes("VmRSS", pid) << ", before " << before;
    }
    EXPECT_EQ(Ask(Post(row.path, row.accepted, false)).status, 200);
  }
}

}  // namespace
