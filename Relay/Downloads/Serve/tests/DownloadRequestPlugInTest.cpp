#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Relay/Downloads/Manager/DownloadHandOver.h"
#include "Relay/Downloads/Manager/Errors.h"
#include "Relay/Downloads/Serve/DownloadRequestPlugIn.h"
#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Relay/Volume/Errors.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/Relay/CountedVolume.h"
#include "tests/fakes/ResidentSize.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using T = DownloadRequestTarget;

// A body of `count` new dynamic targets, the n-th of `tag`'s own digest and URL, which `urlBytes`
// of padding make longer.
std::string DynamicTargets(const std::string& tag, std::size_t first, std::size_t count,
                           std::size_t urlBytes = 0) {
  std::string body = "0\n";
  const std::string padding(urlBytes, 'u');
  char digest[41];
  for (std::size_t n = first; n < first + count; ++n) {
    std::snprintf(digest, sizeof digest, "%08zx%032zx", n, std::hash<std::string>()(tag));
    body += "aid=1,index=null,sha1=" + std::string(digest) + ",size=100,url=http%3a%2f%2fh%2f" +
            tag + "%2f" + std::to_string(n) + padding + "\n";
  }
  return body;
}

std::vector<std::string> Texts(const std::map<T, ClientAddressKey>& targets) {
  std::vector<std::string> texts;
  for (const auto& [target, requester] : targets) {
    texts.push_back(Text(target));
  }
  return texts;
}

// The plug-in over a prepared download state and cache on a scratch root, its requests sent from a
// child relay on 127.0.0.2 and run on the test's thread; the targets it hands over wait in a
// hand-over of 1 MiB for the test to take them.
struct DownloadRequestPlugInTest : ::testing::Test, LoopbackRequestFixture {
  DownloadRequestPlugInTest() {
    InitializeDownloadStateDatabase(settings.GetDownloadsFolder(),
                                    settings.GetDownloadStateDatabasePath());
  }
  ClientAnswer Send(const std::string& method, const std::string& body,
                    const char* from = "127.0.0.2") {
    return SendDeclaring(method, body, body.size(), from);
  }
  ClientAnswer SendDeclaring(const std::string& method, const std::string& body,
                             std::uint64_t length, const char* from = "127.0.0.2") {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client,
        method + " /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
            std::to_string(length) + "\r\n\r\n" + body,
        from);
    plugIn.RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }
  // ProcessRequest of a body from the address, for bodies larger than a socket takes at once, by
  // the fixture's plug-in or another.
  void Process(const std::string& body, const char* from, DownloadRequestPlugIn* by = nullptr) {
    ConstDataReader reader{UText<UTF8>(body)};
    std::string reply;
    StringReceiver receiver(reply);
    (by != nullptr ? *by : plugIn).ProcessRequest(reader, IPAddress(UText<UTF8>(from)), receiver);
  }
  OpenSSLHashValue Cache(const std::string& bytes) {
    WriteFile(scratch.Path("cached"), bytes);
    const MappedHashes hashes = MakeSHA256AndSHA1Hashes(scratch.Location("cached"), nullptr);
    cache.Add(scratch.Location("cached"), hashes);
    return hashes.SHA1();
  }
  std::string StatusOf(const T& target) {
    const std::optional<DownloadStateRecord> record =
        DownloadState(settings.GetDownloadStateDatabasePath()).GetState(target);
    return record ? std::string(DownloadStateStatusName(record->status).View()) : "none";
  }
  std::int64_t Rows() {
    DownloadState state(settings.GetDownloadStateDatabasePath());
    SQLite::Statement count =
        SQLite::Prepare(state.Connection(), "select count(*) from DYNAMIC_DOWNLOADS");
    count.Step();
    return SQLite::ColumnInt64(count, 0);
  }

  bool openSSL = (StartOpenSSLForTest(), true);
  ServerLog log;
  FakeDownloadSettings settings{scratch};
  DownloadCache cache{settings.GetDownloadCacheFolder(), settings.GetDownloadCacheDatabasePath(),
                      1u << 30, 24 * 3600 * kMicrosecondsPerSecond};
  // The volume's free space as the recording reads it: the real one unless a test says otherwise.
  VolumeSpaceRead volume = &ReadVolumeSpace;
  VolumeRoom room{[this](const FileLocation& location) { return volume(location); }};
  DownloadHandOver handOver{1 << 20};
  DownloadRequestPlugIn plugIn{settings, cache, handOver, room};
};

TEST_F(DownloadRequestPlugInTest, OnlyPostsAreAnswered) {
  const ClientAnswer answer = Send("GET", "");
  EXPECT_EQ(answer.status, 405);
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(answer.body, "Only HTTP POSTs are allowed.");
  EXPECT_THAT(plugIn.Paths(), Contains("cgi-bin/DownloadRequest"));
  EXPECT_TRUE(plugIn.IsThreaded());

  const ClientAnswer empty = Send("POST", "0\n");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "0\n");
}

// Each target is answered by where it stands and recorded before the answer: the cached target the
// relay never recorded as completed (and handed over to be queued, which pings for it), the other
// as submitted (and handed over to be asked of the parent).
TEST_F(DownloadRequestPlugInTest, EachTargetIsAnsweredByWhereItStands) {
  const OpenSSLHashValue cached = Cache("cached bytes");
  const T here = T::Dynamic(17, cached, 12, "http://h/here");
  const T indexed = T::Indexed(17, 2, "http://h/f");
  const T md5Only = T::Dynamic(
      17, HashBytes(DigestForNID(DigestNIDFromName("md5")), UText<UTF8>("x")), 1, "http://h/m");
  const ClientAnswer answer =
      Send("POST", "0\n" + Text(here) + "\n" + Text(md5Only) + "\n" + Text(indexed) + "\n");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "0\naid=17,index=null,sha1=" + cached.ToHexStdString() +
                             ",status=Available\naid=17,index=2,hash=null,status=InProcess\n");
  const DownloadHandOver::HeldRequests handed = handOver.TakeHeldRequests(SIZE_MAX);
  EXPECT_THAT(Texts(handed.cached), ElementsAre(Text(here)));
  EXPECT_THAT(Texts(handed.submitted), ElementsAre(Text(indexed)));
  EXPECT_EQ(StatusOf(here), "COMPLETED");
  EXPECT_EQ(StatusOf(indexed), "REQUEST_SUBMITTED");
  EXPECT_THAT(log.LinesWith("Unexpected exception while processing download request: "),
              ElementsAre("critical: Unexpected exception while processing download request: "
                          "A dynamic download needs a sha1 or sha256 digest"));

  // Asked again at once, the target asked of the parent is not asked again.
  EXPECT_EQ(Send("POST", "0\n" + Text(indexed) + "\n").status, 200);
  EXPECT_THAT(handOver.TakeHeldRequests(SIZE_MAX).submitted, IsEmpty());
}

TEST_F(DownloadRequestPlugInTest, ARecordedCachedTargetIsAnsweredWithoutBeingQueued) {
  const T here = T::Dynamic(17, Cache("cached bytes"), 12, "http://h/here");
  DownloadState(settings.GetDownloadStateDatabasePath()).SetCompleted(here);
  EXPECT_THAT(Send("POST", "0\n" + Text(here) + "\n").body, HasSubstr(",status=Available\n"));
  EXPECT_THAT(handOver.TakeHeldRequests(SIZE_MAX).cached, IsEmpty());
}

// A target that does not read is the child's fault: 400 with the target's ordinal and reason,
// and nothing of the request is recorded or handed over.
TEST_F(DownloadRequestPlugInTest, ATargetThatDoesNotReadIsAnswered400WithItsReason) {
  const ClientAnswer answer = Send("POST",
                                   "0\naid=5,index=null,sha1=null,size=null,url=null\n"
                                   "aid=5,index=null,sha1=" +
                                       std::string(40, 'x') + ",size=3,url=u\n");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(answer.body, "Target 2 is not a download request target: a digest is not hexadecimal");
  EXPECT_THAT(log.LinesWith("DownloadRequestPlugIn: "),
              ElementsAre(AllOf(HasSubstr("debug: "), HasSubstr("a digest is not hexadecimal"))));
  EXPECT_EQ(Rows(), 0);
  const DownloadHandOver::HeldRequests handed = handOver.TakeHeldRequests(SIZE_MAX);
  EXPECT_THAT(handed.submitted, IsEmpty());
  EXPECT_THAT(handed.cached, IsEmpty());
}

// What a request may not bring is refused before any of it is recorded or handed over: more
// targets than one request carries (at the first past them), and a body longer than the server's
// body size limit (before it is read).
TEST_F(DownloadRequestPlugInTest, ARequestPastItsBoundsIsRefused413AndRecordsNothing) {
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit", "1"));
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t declared;
    int status;
    std::string text;
  };
  const std::string most = DynamicTargets("m", 0, kMostDownloadRequestTargets);
  const std::string tooMany = DynamicTargets("t", 0, kMostDownloadRequestTargets + 1);
  const Case cases[] = {
      {"one past the targets' bound", tooMany, tooMany.size(), 413,
       "A download request holds at most " + std::to_string(kMostDownloadRequestTargets) +
           " targets"},
      {"a body past the size limit", std::string((1 << 20) + 1, '0'), (1 << 20) + 1, 413,
       HTTPBodySizeLimitReached().Message().StdString()},
      {"at the targets' bound", most, most.size(), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientAnswer answer = SendDeclaring("POST", c.body, c.declared);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(answer.body, c.text);
      EXPECT_EQ(Rows(), 0);
      EXPECT_THAT(handOver.TakeHeldRequests(SIZE_MAX).submitted, IsEmpty());
    }
  }
  EXPECT_EQ(Rows(), static_cast<std::int64_t>(kMostDownloadRequestTargets));
  EXPECT_EQ(handOver.TakeHeldRequests(SIZE_MAX).submitted.size(), kMostDownloadRequestTargets);
}

// Targets that find no room among those waiting for the manager are refused 503 with why, said
// once, and recorded nowhere; another address is still served, and the address itself once the
// round took what waited.
TEST_F(DownloadRequestPlugInTest, TargetsPastTheRoomOfTheWaitingOnesAreRefused503) {
  // Requests of a hundred long URLs, some blocks of the room each, until one is refused.
  std::size_t admitted = 0;
  for (;; ++admitted) {
    try {
      Process(DynamicTargets("a", admitted * 100, 100, 4000), "127.0.0.2");
    } catch (const DownloadTargetsRefused&) {
      break;
    }
    ASSERT_LT(admitted, 100u);
  }
  EXPECT_GT(admitted, 0u);
  EXPECT_EQ(Rows(), static_cast<std::int64_t>(admitted * 100));
  // What is left is the last eighth, kept from the address holding the most.
  const ClientAnswer refused = Send("POST", DynamicTargets("b", 0, 100, 4000));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            "Too many download targets are waiting for the download manager. Try again later.");
  EXPECT_EQ(Rows(), static_cast<std::int64_t>(admitted * 100));
  EXPECT_THAT(log.LinesWith("Download targets from "),
              ElementsAre("critical: Download targets from 127.0.0.0/24 refused: the targets "
                          "waiting for the download manager are at their bound"));
  EXPECT_EQ(Send("POST", DynamicTargets("c", 0, 10), "127.1.0.2").status, 200);
  handOver.TakeHeldRequests(SIZE_MAX);
  EXPECT_EQ(Send("POST", DynamicTargets("b", 0, 100, 4000)).status, 200);
}

// A volume at its margin refuses the recording: 503, and nothing of the request is recorded or
// handed over.
TEST_F(DownloadRequestPlugInTest, ARecordingPastTheVolumesMarginIsRefused503AndLeavesNothing) {
  CountedVolume disk({scratch.Path("config")}, 1ull << 30, FreeSpaceMargin(1ull << 30) + 4096);
  volume = disk.Reading();
  const ClientAnswer refused = Send("POST", DynamicTargets("r", 0, 200));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable");
  EXPECT_EQ(Rows(), 0);
  EXPECT_THAT(handOver.TakeHeldRequests(SIZE_MAX).submitted, IsEmpty());
  EXPECT_GE(disk.LowestFreeBytes(), disk.Margin());
  volume = &ReadVolumeSpace;
  EXPECT_EQ(Send("POST", DynamicTargets("r", 0, 200)).status, 200);
  EXPECT_EQ(Rows(), 200);
}

// 400,000 new targets from two addresses at once, held in a room of 2 MiB, on a volume with 4 MiB
// above its margin: the waiting targets reach their bound first (a round takes steps of them from
// then on), then the volume's room; what the requests bring and hold stays within tens of
// megabytes, the database stays above the margin, and each request is recorded whole or not at
// all.
TEST_F(DownloadRequestPlugInTest, AFloodFromTwoAddressesStaysWithinMemoryAndTheVolumesMargin) {
  CountedVolume disk({scratch.Path("config")}, 1ull << 30, FreeSpaceMargin(1ull << 30) + (4 << 20));
  volume = disk.Reading();
  DownloadHandOver held(2 << 20);
  DownloadRequestPlugIn flooded(settings, cache, held, room);
  // The first request's connection, statements and caches, before measuring.
  Process(DynamicTargets("warm", 0, kMostDownloadRequestTargets), "127.0.0.9", &flooded);
  held.TakeHeldRequests(SIZE_MAX);
  static_cast<void>(ResetPeakResidentBytes());
  const std::uint64_t before = StatusBytes("VmRSS");
  constexpr std::size_t kRequests = 200;
  std::atomic<std::size_t> recorded{0};
  std::atomic<std::size_t> refusedForRoom{0};
  std::atomic<std::size_t> refusedForTargets{0};
  std::atomic<bool> flooding{true};
  // The round begins to take steps once the waiting targets found their bound.
  std::thread round([&] {
    while (flooding) {
      if (refusedForTargets != 0) {
        held.TakeHeldRequests(kMostDownloadRequestTargets);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto sender = [&](const char* from, const std::string& tag) {
    for (std::size_t n = 0; n < kRequests; ++n) {
      try {
        Process(DynamicTargets(tag, n * kMostDownloadRequestTargets, kMostDownloadRequestTargets),
                from, &flooded);
        recorded += kMostDownloadRequestTargets;
      } catch (const VolumeMarginReached&) {
        ++refusedForRoom;
      } catch (const DownloadTargetsRefused&) {
        ++refusedForTargets;
      }
    }
  };
  std::thread first(sender, "127.0.0.2", "first");
  std::thread second(sender, "127.1.0.2", "second");
  first.join();
  second.join();
  flooding = false;
  round.join();
  const std::uint64_t peak = StatusBytes("VmHWM");
  EXPECT_GT(recorded.load(), 0u);
  EXPECT_GT(refusedForTargets.load(), 0u) << "the waiting targets never found their bound";
  EXPECT_GT(refusedForRoom.load(), 0u) << "the volume's room never refused";
  EXPECT_EQ(Rows(), static_cast<std::int64_t>(recorded + kMostDownloadRequestTargets));
  EXPECT_GE(disk.LowestFreeBytes(), disk.Margin());
  if (kResidentSizeIsOurs) {
    EXPECT_LT(peak, before + (32u << 20)) << "peak " << peak << ", before " << before;
  }
  volume = &ReadVolumeSpace;
}

}  // namespace
