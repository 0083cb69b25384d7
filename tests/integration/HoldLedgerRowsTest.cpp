// The rules of what a request holds (Holds/HoldLedger.h), proven once for every resource that
// holds per client address: the report buffer, the fast results queue, the upload buffer's begun
// uploads, the JSON body budget, a plug-in's threads and the server's connection places. Each row
// shows, through the resource's own interface: each unit counted once; take-back from the address
// that would still hold more than the asker, whatever its requests do, and never from an equal
// one (or, where the reserve applies, the last eighth only to who would hold less than every
// other); and a hold that does no useful work ended within its window (or never taken).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Relay/Notification/Errors.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Buffer/Errors.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Relay/ReportUpload/Intake/PostResultsCollectionDirectoryWriter.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Uploads/RelayPostFilePlugIn.h"
#include "Relay/ReportUpload/Intake/ReportGroupCommitter.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/HTTP/ToyPlugIns.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"

namespace {

IPAddress Address(int n) { return IPAddress::Parse(UText<UTF8>("127.0.3." + std::to_string(n))); }
std::string From(int n) { return "127.0.3." + std::to_string(n); }

// What every row works in: a scratch root, the fake clock, a server configuration on port 0.
struct Rows {
  ScratchDirectory scratch;
  FakeClock clock;
  std::optional<ScopedClock> installed{std::in_place, clock};
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  HTTPServerConfiguration configuration{"VYDRelay"};
  PlugInRegistry registry;

  Rows() {
    configuration.PortNumber = 0;
    configuration.BindAddressList = "127.0.0.1";
    std::filesystem::create_directories(scratch.Path("root/qzmirror"));
    WriteFile(scratch.Path("root/qzmirror/hello.txt"), "hi\n");
    configuration.ServerRootPath = scratch.Location("root");
  }
  // The server rows run on the system's clock.
  void SystemClock() { installed.reset(); }
};

using Check = std::function<void(Rows&)>;
struct Row {
  const char* resource;
  Check countedOnce;
  Check takesBackFromTheBiggest;
  Check endsAUselessHold;
};

std::string Get(const char* target) {
  return std::string("GET ") + target + " HTTP/1.1\r\nHost: relay\r\n\r\n";
}
std::string Upload(int number) {
  char sha1[41];
  std::snprintf(sha1, sizeof sha1, "%040x", number);
  return "POST /cgi-bin/qzenterprise/PostFile.exe?sha1=" + std::string(sha1) +
         "&range=0,0,2 HTTP/1.1\r\nHost: relay\r\nContent-Length: 1\r\n\r\nx";
}
// The answer's body to one request from `from` on its own connection.
std::string Ask(RunningServer& server, const std::string& request, const std::string& from) {
  TestClient client(server.Port(), from.c_str());
  client.Send(request);
  return client.ReadAnswer().body;
}
bool Reading(RunningServer& server, std::uint32_t count) {
  return server.Server().WaitUntil(
      [count](const TestHTTPServer::Counts& counts) { return counts.reading == count; });
}

// The report buffer: a request's reservation, its writer into the collection directory.
BufferDirectoryUsage::Ask Report(std::uint64_t bytes) {
  return {.files = 1, .bytes = bytes, .bodyBytes = bytes};
}
const Row kReportBuffer{
    "ReportBuffer",
    [](Rows& rows) {
      // Three reports published by a request under way, then a walk that finds them: 3 files.
      TestFileLocations locations(rows.scratch.Path("reports"));
      const FileLocation tree(UText<UTF8>(locations.BufferPath() + "/ForwardingBufferDir"));
      const FileLocation flat(UText<UTF8>(locations.BufferPath()));
      BufferDirectoryUsage usage;
      std::optional<BufferDirectoryUsage::Reservation> room =
          usage.TryReserve(tree, flat, 100, 1 << 20, Report(3000), Address(1));
      ASSERT_TRUE(room);
      ReportGroupCommitter committer;
      WriteRoom::Uncounted writes;
      PostResultsCollectionDirectoryWriter writer(committer, writes, &*room);
      const std::string report(1000, 'r');
      for (int i = 0; i < 3; ++i) {
        ConstDataReader reader{UText<UTF8>(report)};
        TransferData(reader, writer.OpenReport(locations, false));
      }
      rows.clock.Advance(BufferDirectoryUsage::kRescanInterval + 1);
      ASSERT_TRUE(usage.TryReserve(tree, flat, 100, 1 << 20, Report(1), Address(2)));
      EXPECT_EQ(usage.FileCount(), 3u);
    },
    [](Rows& rows) {
      // Address 1 holds two blocks written by a request at work, 2 and 3 a block each ahead: the
      // whole buffer. A newcomer takes back the request of 1; then, beside equal holders, none.
      const FileLocation tree(UText<UTF8>(rows.scratch.Path("buffer")));
      constexpr std::uint64_t kBlock = 64 * 1024;
      BufferDirectoryUsage usage;
      const auto reserve = [&](int from) {
        return usage.TryReserve(tree, FileLocation(), 100, 4 * kBlock, Report(kBlock),
                                Address(from));
      };
      std::optional<BufferDirectoryUsage::Reservation> working = reserve(1);
      ASSERT_TRUE(working && working->TryGrow(0, 2 * kBlock));
      std::optional<BufferDirectoryUsage::Reservation> second = reserve(2);
      std::optional<BufferDirectoryUsage::Reservation> third = reserve(3);
      ASSERT_TRUE(second && third);
      std::optional<BufferDirectoryUsage::Reservation> fifth = reserve(5);
      EXPECT_TRUE(fifth);
      EXPECT_FALSE(working->TryGrow(0, 1));
      std::optional<BufferDirectoryUsage::Reservation> sixth = reserve(6);
      EXPECT_TRUE(sixth);
      EXPECT_FALSE(reserve(7));
      EXPECT_EQ(usage.TotalBytes(), 4 * kBlock);
    },
    [](Rows& rows) {
      const FileLocation tree(UText<UTF8>(rows.scratch.Path("buffer")));
      BufferDirectoryUsage usage;
      std::optional<BufferDirectoryUsage::Reservation> room =
          usage.TryReserve(tree, FileLocation(), 100, 1 << 20, Report(1000), Address(1));
      ASSERT_TRUE(room);
      rows.clock.Advance(HoldLedger::kUsefulWindow - 1);
      ASSERT_TRUE(room->TryGrow(1, 10));  // stored something
      rows.clock.Advance(HoldLedger::kUsefulWindow - 1);
      EXPECT_FALSE(room->IsUseless());
      rows.clock.Advance(1);
      EXPECT_TRUE(room->IsUseless());
    },
};

// The report buffer's files, a count of four: a request's reports count as its own, written or
// published, until it ends.
const Row kReportBufferFiles{
    "ReportBufferFiles",
    kReportBuffer.countedOnce,
    [](Rows& rows) {
      // Address 1 published three reports and works on, 2 wrote one: the whole count. A newcomer
      // takes back the request of 1 (which withdraws its reports); then, beside equal holders,
      // none.
      const FileLocation tree(UText<UTF8>(rows.scratch.Path("buffer")));
      BufferDirectoryUsage usage;
      const auto reserve = [&](int from) {
        return usage.TryReserve(tree, FileLocation(), 4, 1 << 20, Report(100), Address(from));
      };
      std::optional<BufferDirectoryUsage::Reservation> working = reserve(1);
      ASSERT_TRUE(working && working->TryGrow(3, 30));
      for (const char* report : {"r1", "r2", "r3"}) {
        working->Publish(tree.Child(FileName(report)), 10);
      }
      std::optional<BufferDirectoryUsage::Reservation> second = reserve(2);
      ASSERT_TRUE(second && second->TryGrow(1, 10));
      std::optional<BufferDirectoryUsage::Reservation> third = reserve(3);
      ASSERT_TRUE(third && third->TryGrow(1, 10));
      EXPECT_TRUE(working->WasTakenBack());
      EXPECT_FALSE(working->HandOver());
      working->Withdraw();
      std::vector<BufferDirectoryUsage::Reservation> more;
      for (int from : {4, 5}) {
        std::optional<BufferDirectoryUsage::Reservation> next = reserve(from);
        ASSERT_TRUE(next && next->TryGrow(1, 10)) << from;
        more.push_back(std::move(*next));
      }
      EXPECT_FALSE(reserve(6));
      EXPECT_EQ(usage.FileCount(), 4u);
    },
    kReportBuffer.endsAUselessHold,
};

// The upload buffer's bytes: a chunk holds a block ahead of its bytes, which land in the tree and
// leave its hold as they are written.
const Row kUploadBytes{
    "UploadBytes",
    [](Rows& rows) {
      const FileLocation tree(UText<UTF8>(rows.scratch.Path("buffer")));
      constexpr std::uint64_t kBlock = BufferDirectoryUsage::kBlockBytes;
      BufferDirectoryUsage usage;
      const BufferDirectoryUsage::Ask chunk{.bodyBytes = kBlock, .writesIntoTree = true};
      {
        std::optional<BufferDirectoryUsage::Reservation> room =
            usage.TryReserve(tree, FileLocation(), 100, 1 << 20, chunk, Address(1));
        ASSERT_TRUE(room && room->TryGrow(0, 1000));
        std::filesystem::create_directories(rows.scratch.Path("buffer"));
        WriteFile(rows.scratch.Path("buffer/_chunk"), std::string(1000, 'c'));
        EXPECT_EQ(usage.TotalBytes(), kBlock);
      }
      EXPECT_EQ(usage.TotalBytes(), 1000u);
      rows.clock.Advance(BufferDirectoryUsage::kRescanInterval + 1);
      std::optional<BufferDirectoryUsage::Reservation> next =
          usage.TryReserve(tree, FileLocation(), 100, 1 << 20, chunk, Address(2));
      ASSERT_TRUE(next);
      EXPECT_EQ(usage.TotalBytes(), 1000u + kBlock);
    },
    [](Rows& rows) {
      // Address 1 holds two chunks' blocks, 2 and 3 one each: the whole room. A newcomer's chunk
      // takes one of address 1's, whose chunk grows no more.
      const FileLocation tree(UText<UTF8>(rows.scratch.Path("buffer")));
      constexpr std::uint64_t kBlock = BufferDirectoryUsage::kBlockBytes;
      BufferDirectoryUsage usage;
      const BufferDirectoryUsage::Ask chunk{.bodyBytes = kBlock, .writesIntoTree = true};
      std::vector<BufferDirectoryUsage::Reservation> held;
      for (int from : {1, 1, 2, 3}) {
        std::optional<BufferDirectoryUsage::Reservation> room =
            usage.TryReserve(tree, FileLocation(), 100, 4 * kBlock, chunk, Address(from));
        ASSERT_TRUE(room) << from;
        held.push_back(std::move(*room));
      }
      std::optional<BufferDirectoryUsage::Reservation> newcomer =
          usage.TryReserve(tree, FileLocation(), 100, 4 * kBlock, chunk, Address(4));
      ASSERT_TRUE(newcomer);
      EXPECT_TRUE(held[0].WasTakenBack() != held[1].WasTakenBack());
      EXPECT_FALSE(held[2].WasTakenBack() || held[3].WasTakenBack());
      EXPECT_FALSE(usage.TryReserve(tree, FileLocation(), 100, 4 * kBlock, chunk, Address(5)));
    },
    kReportBuffer.endsAUselessHold,
};

// The fast results queue, of a limit of one MiB (sixteen blocks).
// The body size limit of the relay's setting.
const ConfiguredBodySizeLimit kBodyLimit;

void SetResultsLimit() {
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "VYDRelay", "Query", "ResultsMemoryLimit",
                                       1));
}
const Row kFastResults{
    "FastResults",
    [](Rows&) {
      SetResultsLimit();
      QueryResultQueue queue(kBodyLimit);
      QueryResultQueue::Reservation reservation = queue.Reserve(1000, Address(1));
      queue.Append(QueryResultEntry{0, CopiedUString<UTF8>(std::string(900, 'q'))}, reservation);
      EXPECT_EQ(queue.TotalBytes(), 984u);
      EXPECT_EQ(queue.ReservedBytesForTest(), 0u);
    },
    [](Rows&) {
      // Sixteen addresses hold a block each, the whole queue: a newcomer takes none of them. Once
      // two went and address 1 covers three blocks, a newcomer takes back its request at work.
      SetResultsLimit();
      QueryResultQueue queue(kBodyLimit);
      std::vector<std::optional<QueryResultQueue::Reservation>> heads;
      for (int i = 1; i <= 16; ++i) {
        heads.emplace_back(queue.Reserve(100000, Address(i)));
      }
      EXPECT_THROW(queue.Reserve(100000, Address(17)), QueryResultQueueFull);
      heads[14].reset();
      heads[15].reset();
      heads[0]->Cover(3 * QueryResultQueue::kBlockBytes);
      EXPECT_NO_THROW(queue.Reserve(100000, Address(17)));
      EXPECT_THROW(heads[0]->Cover(3 * QueryResultQueue::kBlockBytes + 1), QueryResultQueueFull);
    },
    [](Rows& rows) {
      SetResultsLimit();
      QueryResultQueue queue(kBodyLimit);
      QueryResultQueue::Reservation reservation = queue.Reserve(100000, Address(1));
      rows.clock.Advance(HoldLedger::kUsefulWindow - 1);
      reservation.Cover(100);
      rows.clock.Advance(HoldLedger::kUsefulWindow - 1);
      EXPECT_FALSE(reservation.IsUseless());
      rows.clock.Advance(1);
      EXPECT_TRUE(reservation.IsUseless());
    },
};

// The upload buffer's begun uploads, through the plug-in on a running server.
struct Uploads {
  explicit Uploads(Rows& rows, int maxCount) {
    rows.SystemClock();
    EXPECT_TRUE(WriteConfigurationNumber(kClientSettings, "VYDRelay", "UploadManager",
                                         "BufferDirectoryMaxCount", maxCount));
    rows.registry.Register(std::make_unique<RelayPostFilePlugIn>(
        options, [](const AcceptedSocket&) { return false; }, false, room));
    server.emplace(rows.configuration, rows.registry);
  }
  std::string Begin(int number, int from) { return Ask(*server, Upload(number), From(from)); }
  std::size_t Begun() {
    std::size_t count = 0;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(
             options.BufferDirectory().Text().StdString() + "/Temp", failed)) {
      count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
  }

  PostFileOptionsManager options;
  VolumeRoom room{&ReadVolumeSpace};
  std::optional<RunningServer> server;
};
constexpr char kStored[] = "Success: 1,0,0\r\n";
const Row kUploadFiles{
    "UploadFiles",
    [](Rows& rows) {
      // Three begun uploads counted by a walk and as begun: a fourth fits a count of four.
      Uploads uploads(rows, 4);
      for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(uploads.Begin(i, 1), kStored);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(BufferDirectoryUsage::kRescanInterval));
      EXPECT_EQ(uploads.Begin(4, 2), kStored);
    },
    [](Rows& rows) {
      // One address's begun uploads fill the count: another's new upload takes one back.
      Uploads uploads(rows, 4);
      for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(uploads.Begin(i, 1), kStored);
      }
      EXPECT_EQ(uploads.Begin(5, 2), kStored);
      EXPECT_EQ(uploads.Begun(), 4u);
    },
    [](Rows& rows) {
      // Equal holders, one begun upload each, however idle: a newcomer takes none of them.
      Uploads uploads(rows, 4);
      for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(uploads.Begin(i, i), kStored);
      }
      EXPECT_EQ(uploads.Begin(5, 5), "Overloaded buffer directory. Try again later.");
      EXPECT_EQ(uploads.Begun(), 4u);
    },
};

// The JSON body budget, four blocks of capacity.
constexpr std::uint64_t kJSONBlock = JSONBodyBudget::kBlockBytes;
const Row kJSONBudget{
    "JSONBudget",
    [](Rows&) {
      // A body of 100 small objects holds the records they become, once, until it goes.
      JSONBodyBudget budget(1 << 20, 0, 1 << 20);
      std::string items = "[{}";
      for (int i = 1; i < 100; ++i) {
        items += ",{}";
      }
      items += "]";
      {
        ConstDataReader reader{UText<UTF8>(items)};
        JSONBodyShare share(budget, Address(1));
        ReadNotificationBody(reader, false, kJSONRequestLimits, share);
        EXPECT_GE(budget.HeldBytes(), 100 * (JSONBodyBudget::kValueBytes + 512));
        EXPECT_LE(budget.HeldBytes(), 100 * (JSONBodyBudget::kValueBytes + 1024));
      }
      EXPECT_EQ(budget.HeldBytes(), 0u);
    },
    [](Rows&) {
      // Address 1 holds two blocks of a growing body, 2 and 3 a block each: a newcomer takes back
      // the body of 1.
      JSONBodyBudget budget(4 * kJSONBlock, 0, 4 * kJSONBlock);
      std::vector<std::unique_ptr<JSONBodyShare>> held;
      for (int i = 1; i <= 3; ++i) {
        held.push_back(std::make_unique<JSONBodyShare>(budget, Address(i)));
        held.back()->Charge(i == 1 ? 2 * kJSONBlock : kJSONBlock);
        held.back()->NoteGrowth();
      }
      JSONBodyShare newcomer(budget, Address(5));
      // The budget waits no time: the body taken back has not given its bytes back yet.
      EXPECT_THROW(newcomer.Charge(1), JSONBodyBudgetSpent);
      EXPECT_TRUE(held.front()->IsEnded());
      held.erase(held.begin());
      EXPECT_NO_THROW(newcomer.Charge(1));
    },
    [](Rows& rows) {
      JSONBodyBudget budget(1 << 20, 0);
      JSONBodyShare share(budget, Address(1));
      share.Charge(100);
      share.NoteGrowth();
      rows.clock.Advance(HoldLedger::kUsefulWindow - 1);
      EXPECT_FALSE(share.IsEnded());
      rows.clock.Advance(1);
      EXPECT_TRUE(share.IsEnded());
    },
};

// A plug-in's threads, forty of them (five the reserve).
const Row kThreads{
    "Threads",
    [](Rows&) {
      ASSERT_TRUE(
          WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", "slow", 40));
      LatchPlugIn slow("slow");
      const HoldLedger::HoldId first = slow.TryAcquireThread(ClientAddressKey::Of(Address(1)));
      const HoldLedger::HoldId second = slow.TryAcquireThread(ClientAddressKey::Of(Address(1)));
      EXPECT_EQ(slow.RunningThreads(), 2u);
      slow.ReleaseThread(first);
      slow.ReleaseThread(second);
      EXPECT_EQ(slow.RunningThreads(), 0u);
    },
    [](Rows&) {
      // The last eighth goes only to an address that would then hold less than every other: not
      // to one that would tie another; one refused so takes a thread back from an address that
      // would still hold more (its request ends), never from one that would hold as much.
      ASSERT_TRUE(
          WriteConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", "slow", 40));
      LatchPlugIn slow("slow");
      const auto take = [&](int from) {
        return slow.TryAcquireThread(ClientAddressKey::Of(
                   IPAddress::Parse(UText<UTF8>("10.0." + std::to_string(from) + ".1")))) != 0;
      };
      for (int i = 0; i < 18; ++i) {
        ASSERT_TRUE(take(1));
      }
      for (int i = 0; i < 17; ++i) {
        ASSERT_TRUE(take(2));
      }
      EXPECT_FALSE(take(2));
      EXPECT_FALSE(take(1));
      EXPECT_TRUE(take(3));
      EXPECT_EQ(slow.RunningThreads(), 36u);
      EXPECT_TRUE(take(4));  // ties address 3: takes one of address 1's instead
      EXPECT_EQ(slow.RunningThreads(), 36u);
    },
    [](Rows& rows) {
      // A head alone holds no thread: its request waits in the pump for its first block.
      rows.SystemClock();
      auto latch = std::make_unique<LatchPlugIn>("slow");
      LatchPlugIn& slow = *latch;
      rows.registry.Register(std::move(latch));
      RunningServer server(rows.configuration, rows.registry);
      TestClient head(server.Port(), From(1).c_str());
      head.Send("POST /slow HTTP/1.1\r\nHost: relay\r\nContent-Length: 10\r\n\r\n");
      ASSERT_TRUE(Reading(server, 1));
      ASSERT_TRUE(server.Server().WaitForPasses(3));
      EXPECT_EQ(slow.RunningThreads(), 0u);
      head.Send("0123456789");
      EXPECT_TRUE(slow.WaitForEntered(1));
      slow.Open();
    },
};

// The server's connection places, eight of them (two an address's share).
const Row kConnectionPlaces{
    "ConnectionPlaces",
    [](Rows& rows) {
      // A connection holds one place whether it is read, answered or kept, and gives it back as
      // it closes: in a table of two, an address's kept connection leaves the second place to its
      // next connection at once, and once both closed two more are read side by side.
      rows.SystemClock();
      rows.configuration.MaxConnections = 2;
      RunningServer server(rows.configuration, rows.registry);
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<TestClient> clients;
        for (int i = 0; i < 2; ++i) {
          clients.emplace_back(server.Port(), From(1).c_str());
          clients.back().Send(Get("/qzmirror/hello.txt"));
          EXPECT_EQ(clients.back().ReadAnswer().body, "hi\n");
        }
        for (TestClient& client : clients) {
          client.Send(Get("/qzmirror/hello.txt"));
          EXPECT_EQ(client.ReadAnswer().body, "hi\n");
        }
        clients.clear();
        ASSERT_TRUE(Reading(server, 0));
      }
    },
    [](Rows& rows) {
      // With no connection idle (those go first, whoever holds them), a full table's newcomer takes
      // back the request that began last of the address holding the most, never one of an address
      // that would then hold as much.
      rows.SystemClock();
      rows.configuration.MaxConnections = 8;
      auto latch = std::make_unique<LatchPlugIn>("slow");
      LatchPlugIn& slow = *latch;
      rows.registry.Register(std::move(latch));
      ServerLog log;
      RunningServer server(rows.configuration, rows.registry);
      std::vector<TestClient> held;
      for (const int from : {1, 2, 2, 3, 3, 4, 4, 5}) {
        held.emplace_back(server.Port(), From(from).c_str());
        held.back().Send(Get("/slow"));
        ASSERT_TRUE(slow.WaitForEntered(static_cast<int>(held.size())));
      }
      TestClient newcomer(server.Port(), From(6).c_str());
      newcomer.Send(Get("/qzmirror/hello.txt"));
      ASSERT_TRUE(log.WaitForLine("(a request in use, ended)"));
      slow.Open();
      for (TestClient& client : held) {
        EXPECT_EQ(client.ReadAnswer().body, "done");
      }
      EXPECT_EQ(newcomer.ReadAnswer().body, "hi\n");
      EXPECT_TRUE(held[2].IsClosedByServer());
      held[0].Send(Get("/qzmirror/hello.txt"));
      EXPECT_EQ(held[0].ReadAnswer().body, "hi\n");
    },
    [](Rows& rows) {
      // A head that sends nothing within the read time-out is closed.
      rows.SystemClock();
      rows.configuration.ReadTimeOut = 200'000;
      RunningServer server(rows.configuration, rows.registry);
      TestClient silent(server.Port(), From(1).c_str());
      silent.Send("GET /qzmirror/hello.txt HTTP/1.1\r\n");
      EXPECT_TRUE(silent.IsClosedByServer());
    },
};

const Row* const kRows[] = {&kReportBuffer, &kReportBufferFiles, &kFastResults, &kUploadFiles,
                            &kUploadBytes,  &kJSONBudget,        &kThreads,     &kConnectionPlaces};

TEST(HoldLedgerRowsTest, EachUnitIsCountedOnce) {
  for (const Row* row : kRows) {
    SCOPED_TRACE(row->resource);
    Rows rows;
    row->countedOnce(rows);
  }
}

TEST(HoldLedgerRowsTest, WhoWouldStillHoldMoreGivesBackAndNoTieShutsOutAThird) {
  for (const Row* row : kRows) {
    SCOPED_TRACE(row->resource);
    Rows rows;
    row->takesBackFromTheBiggest(rows);
  }
}

TEST(HoldLedgerRowsTest, AHoldWithoutUsefulWorkEndsWithinItsWindow) {
  for (const Row* row : kRows) {
    SCOPED_TRACE(row->resource);
    Rows rows;
    row->endsAUselessHold(rows);
  }
}

}  // namespace
