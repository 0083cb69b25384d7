#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Relay/Downloads/Serve/DownloadMirrorPlugIn.h"
#include "Relay/Downloads/Targets/DownloadRequestFile.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using T = DownloadRequestTarget;

constexpr const char* kNotFoundPage =
    "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>404 -- Not Found</h1></body>"
    "</html>";

// The real plug-in in a running server over a scratch download state and cache; the manager's
// hand-over shows what the plug-in requested (no round runs).
struct DownloadMirrorPlugInTest : ::testing::Test, DownloadManagerFixture {
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  HTTPServerConfiguration configuration{"VYDRelay"};
  PlugInRegistry registry;
  std::unique_ptr<RunningServer> server;

  DownloadMirrorPlugInTest() {
    settings.maxDownloadJobs = 0;
    Make();
    std::filesystem::create_directories(scratch.Path("root/qzmirror/downloads/ActiveDownloads"));
    configuration.ServerRootPath = scratch.Location("root");
    registry.Register(std::make_unique<DownloadMirrorPlugIn>(settings, cache, *manager));
    server = std::make_unique<RunningServer>(configuration, registry);
  }
  ClientAnswer Get(const std::string& path, const std::string& extra = "") {
    TestClient client(server->Port());
    client.Send("GET " + path + " HTTP/1.1\r\nHost: relay\r\n" + extra + "\r\n");
    return client.ReadAnswer();
  }
  // What the plug-in requested since the last call, in target order; each as kNormal.
  std::vector<std::string> Requested() {
    std::vector<std::string> texts;
    for (const auto& [request, requester] : handOver.TakeQueueRequests(SIZE_MAX)) {
      EXPECT_EQ(request.second, QueueMode::kNormal);
      texts.push_back(Text(request.first));
    }
    return texts;
  }
  // A cached file of the bytes and its SHA-1.
  OpenSSLHashValue Cached(const std::string& name, const std::string& bytes) {
    CacheBytes(name, bytes);
    WriteFile(scratch.Path("probe"), bytes);
    return MakeSHA256AndSHA1Hashes(scratch.Location("probe"), nullptr).SHA1();
  }
  std::string DigestPath(const OpenSSLHashValue& digest) {
    return "/qzmirror/downloads/sha1/" + digest.ToHexStdString();
  }

};

// A cached file by digest, whole and by range; a miss answers the error page and requests only
// the dynamic rows of the digest changed within 7 days; an unknown digest requests nothing. No
// request ever takes a thread.
TEST_F(DownloadMirrorPlugInTest, DigestFormServesTheCacheAndRequestsRecentRowsOfAMiss) {
  std::string bytes(102'400, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7 + i / 251);
  }
  const OpenSSLHashValue cached = Cached("big", bytes);
  const ClientAnswer whole = Get(DigestPath(cached));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes);
  EXPECT_THAT(whole.Header("Strict-Transport-Security"), HasSubstr("max-age="));
  const ClientAnswer range = Get(DigestPath(cached), "Range: bytes=100-199\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.Header("Content-Range"), "bytes 100-199/102400");
  EXPECT_TRUE(range.body == bytes.substr(100, 100));
  // Nothing lies below the file, as below a static file: a "/" after it, in any spelling.
  for (const char* folder : {"/", "//", "/.", "/x", "/x/.."}) {
    SCOPED_TRACE(folder);
    const ClientAnswer below = Get(DigestPath(cached) + folder);
    EXPECT_EQ(below.status, 404);
    EXPECT_EQ(below.body, kNotFoundPage);
  }
  EXPECT_THAT(Requested(), IsEmpty());

  const OpenSSLHashValue missing = SHA1Hex("a9993e364706816aba3e25717850c26c9cd0d89d");
  const T old = T::Dynamic(16, missing, 3, UText<UTF8>("http://h/old"));
  state.SetRequestSubmitted(old);
  clock.Advance(8 * 24 * 3600 * kMicrosecondsPerSecond);
  const T first = T::Dynamic(17, missing, 3, UText<UTF8>("http://h/a"));
  const T second = T::Dynamic(18, missing, 3, UText<UTF8>("http://h/b"));
  state.SetRequestSubmitted(first);
  state.SetRequestSubmitted(second);
  const ClientAnswer miss = Get(DigestPath(missing));
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, kNotFoundPage);
  EXPECT_THAT(Requested(), UnorderedElementsAre(Text(first), Text(second)));

  EXPECT_EQ(Get(DigestPath(SHA1Hex("0000000000000000000000000000000000000001"))).status, 404);
  EXPECT_THAT(Requested(), IsEmpty());
  EXPECT_EQ(server->Server().Snapshot().threads, 0u);
}

// The server keeps a served file open between answers, yet each answer follows the cache folder
// as it is: a file deleted since is a miss (the error page and a request of its rows), and so is
// a file whose name in the cache has become a link that leads nowhere.
TEST_F(DownloadMirrorPlugInTest, AKeptFileGoneFromTheCacheFolderIsAMiss) {
  const auto folder = settings.GetDownloadCacheFolder().Text().StdString();
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link that leads nowhere" : "deleted");
    const std::string bytes = link ? "linked bytes" : "deleted bytes";
    const OpenSSLHashValue digest = Cached(link ? "linked" : "deleted", bytes);
    const T row = T::Dynamic(link ? 21 : 20, digest, 3, UText<UTF8>("http://h/x"));
    state.SetRequestSubmitted(row);
    for (int answer = 0; answer < 2; ++answer) {
      const ClientAnswer served = Get(DigestPath(digest));
      EXPECT_EQ(served.status, 200);
      EXPECT_EQ(served.body, bytes);
    }
    const std::string cachedFile = folder + "/" + digest.ToHexStdString();
    ASSERT_TRUE(std::filesystem::remove(cachedFile));
    if (link) {
      std::filesystem::create_symlink(scratch.Path("nowhere"), cachedFile);
    }
    const ClientAnswer miss = Get(DigestPath(digest));
    EXPECT_EQ(miss.status, 404);
    EXPECT_EQ(miss.body, kNotFoundPage);
    EXPECT_THAT(Requested(), ElementsAre(Text(row)));
  }
}

// A cached file marks its use in the cache with every answer, by digest and by action and index,
// fresh from the folder or kept open since the last answer: the least recently used eviction then
// spares what was just served. A file nobody asks for keeps the time it was cached.
TEST_F(DownloadMirrorPlugInTest, EveryAnswerOfACachedFileMarksItUsed) {
  const OpenSSLHashValue byDigest = Cached("digest", "served by digest");
  const OpenSSLHashValue byIndex = Cached("indexed", "served by index");
  state.ReplaceActionDownloads(17, {T::Indexed(17, 1, UText<UTF8>("http://h/1"))});
  state.SetIndexedHash(17, 1, byIndex);
  const OpenSSLHashValue unasked = Cached("unasked", "never asked for");
  const Time cachedAt = clock.WallMicroseconds();
  const auto lastUse = [&](const OpenSSLHashValue& digest) {
    for (const DownloadCacheEntry& entry : cache.Entries()) {
      if (entry.sha1 == digest) {
        return entry.lastAccessed;
      }
    }
    ADD_FAILURE() << "not cached: " << digest.ToHexStdString();
    return Time{0};
  };
  for (int hour = 1; hour <= 2; ++hour) {
    SCOPED_TRACE(hour == 1 ? "opened" : "kept open");
    clock.Advance(3600 * kMicrosecondsPerSecond);
    EXPECT_EQ(Get(DigestPath(byDigest)).body, "served by digest");
    EXPECT_EQ(Get("/qzmirror/downloads/17/1").body, "served by index");
    EXPECT_EQ(lastUse(byDigest), clock.WallMicroseconds());
    EXPECT_EQ(lastUse(byIndex), clock.WallMicroseconds());
    EXPECT_EQ(lastUse(unasked), cachedAt);
  }
}

// Readiness, indexed files and the download list follow the action's rows and the cache; nothing
// else below the prefix is served, partial downloads included.
TEST_F(DownloadMirrorPlugInTest, ActionFormsFollowTheStateAndTheCache) {
  const T one = T::Indexed(17, 1, UText<UTF8>("http://h/1"));
  const T two = T::Indexed(17, 2, UText<UTF8>("http://h/2"));
  state.ReplaceActionDownloads(17, {one, two});
  state.SetIndexedHash(17, 1, Cached("one", "first file"));
  state.SetIndexedHash(17, 2, Cached("two", "second file"));
  for (const T& fetched : {one, two}) {  // fetched before: no round queues them by itself
    state.SetQueued(fetched);
    state.SetCompleted(fetched);
  }
  state.SetRequestSubmitted(T::URLRequest(17));

  EXPECT_EQ(Get("/qzmirror/downloads/17/2").status, 200);  // a cached file needs no URL request
  EXPECT_EQ(Get("/qzmirror/downloads/17/0").status, 404);
  EXPECT_EQ(Get("/qzmirror/downloads/17/dl_17").status, 404);
  EXPECT_THAT(Requested(), ElementsAre(Text(T::URLRequest(17))));

  state.SetQueued(T::URLRequest(17));
  state.SetCompleted(T::URLRequest(17));
  const ClientAnswer ready = Get("/qzmirror/downloads/17/0");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(ready.body, "A");
  const ClientAnswer list = Get("/qzmirror/downloads/17/dl_17_x");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, WriteDownloadRequestFile(17, state.GetIndexedDownloads(17)).Text().View());
  const ClientAnswer file = Get("/qzmirror/downloads/17/1");
  EXPECT_EQ(file.body, "first file");

  std::filesystem::remove(scratch.Path("downloads/sha1/" +
                                       state.GetIndexedHash(17, 2)->ToHexStdString()));
  EXPECT_EQ(Get("/qzmirror/downloads/17/0").status, 404);
  EXPECT_EQ(Get("/qzmirror/downloads/17/2").status, 404);
  const std::vector<std::string> requested = Requested();
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_THAT(requested[0] + requested[1], HasSubstr("aid=17,index=1,"));
  EXPECT_THAT(requested[0] + requested[1], HasSubstr("aid=17,index=2,"));

  const std::string partial = "dynamic_" + std::string(40, 'a');
  WriteFile(scratch.Path("root/qzmirror/downloads/ActiveDownloads/" + partial), "partly written");
  WriteFile(scratch.Path("root/qzmirror/downloads/notes.txt"), "private notes");
  for (const std::string& path : {"/qzmirror/downloads/ActiveDownloads/" + partial,
                                 std::string("/qzmirror/downloads/notes.txt"),
                                 std::string("/qzmirror/downloads/sha1/zz")}) {
    SCOPED_TRACE(path);
    const ClientAnswer answer = Get(path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, kNotFoundPage);
  }
  EXPECT_THAT(Requested(), IsEmpty());
  EXPECT_EQ(server->Server().Snapshot().threads, 0u);
}

// A writer that locks readers out of the download state costs a request 503 after the short busy
// time-out, not a stalled pump: cached digests are served meanwhile. A writer that only reserved
// the database stops no reader. The manager's round waits for no lock here: it runs after.
TEST_F(DownloadMirrorPlugInTest, ALockedStateAnswersBusyAndThePumpServesOn) {
  const OpenSSLHashValue cached = Cached("c", "cached bytes");
  state.SetRequestSubmitted(T::URLRequest(17));
  state.SetRequestSubmitted(T::URLRequest(18));
  SQLite::Database holder =
      SQLite::OpenDatabase(settings.GetDownloadStateDatabasePath(), 0, UncountedTestRoom());

  SQLite::Exec(holder, "begin immediate transaction");
  EXPECT_EQ(Get("/qzmirror/downloads/17/2").status, 404);
  SQLite::Exec(holder, "rollback");

  SQLite::Exec(holder, "begin exclusive transaction");
  // The busy time-out is the behaviour, on the system's clock: every locked request waits it out
  // and answers 503, and the quickest of three stays far below what 800 ms would cost.
  Clock& system = Clock::System();
  std::int64_t quickest = Clock::kNoDeadline;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t asked = system.MonotonicMicroseconds();
    const ClientAnswer busy = Get("/qzmirror/downloads/17/2");
    quickest = std::min(quickest, system.MonotonicMicroseconds() - asked);
    EXPECT_EQ(busy.status, 503);
    EXPECT_THAT(busy.body, HasSubstr("<h1>503 -- Service Unavailable</h1>"));
  }
  EXPECT_GE(quickest, DownloadMirrorPlugIn::kStateBusyTimeout);
  EXPECT_LT(quickest, 400'000) << quickest;
  EXPECT_EQ(Get(DigestPath(cached)).body, "cached bytes");
  SQLite::Exec(holder, "rollback");

  EXPECT_EQ(Get("/qzmirror/downloads/18/2").status, 404);
  EXPECT_THAT(Requested(), ElementsAre(Text(T::URLRequest(17)), Text(T::URLRequest(18))));
}

}  // namespace

namespace {

// A child on a slow link takes a large cached download at a steady 100 KB a second, socket buffers
// at their defaults: the fast start fills the kernel's buffers, which report room only once a large
// part has drained, and the client, keeping the least rate all along by what it takes, gets the
// whole file. A second of the fixture's clock passes per 100 KB taken.
TEST_F(DownloadMirrorPlugInTest, ASteadyReaderOfALargeCachedFileGetsAllOfIt) {
  constexpr std::size_t kFileBytes = 20'000'000;
  const OpenSSLHashValue cached = Cached("large", std::string(kFileBytes, 'd'));
  TestClient client(server->Port());
  client.Send("GET " + DigestPath(cached) +
              " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
  PacedReader reader(client);
  reader.Run(
      100'000,
      [&] {
        clock.Advance(1'000'000);
        ASSERT_TRUE(server->Server().WaitForPasses(1));
      },
      2 * kFileBytes / 100'000);
  EXPECT_EQ(reader.ContentLength(), kFileBytes);
  EXPECT_TRUE(reader.IsComplete())
      << reader.BodyBytes() << " bytes after " << reader.Steps() << " s";
}

}  // namespace
