#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "Relay/Downloads/Serve/DownloadRequestPlugIn.h"
#include "tests/fakes/Downloads/RecordingDownloadRequests.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using T = DownloadRequestTarget;

// The plug-in over a prepared download state and cache on a scratch root, its requests sent from a
// child relay on 127.0.0.2 and run on the test's thread; the manager records what it is given.
struct DownloadRequestPlugInTest : ::testing::Test, LoopbackRequestFixture {
  DownloadRequestPlugInTest() {
    InitializeDownloadStateDatabase(settings.GetDownloadsFolder(),
                                    settings.GetDownloadStateDatabasePath());
  }
  ClientAnswer Send(const std::string& method, const std::string& body) {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client, method + " /cgi-bin/DownloadRequest HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    plugIn.RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }
  OpenSSLHashValue Cache(const std::string& bytes) {
    WriteFile(scratch.Path("cached"), bytes);
    const MappedHashes hashes = MakeSHA256AndSHA1Hashes(scratch.Location("cached"), nullptr);
    cache.Add(scratch.Location("cached"), hashes);
    return hashes.SHA1();
  }

  bool openSSL = (StartOpenSSLForTest(), true);
  ServerLog log;
  FakeDownloadSettings settings{scratch};
  DownloadCache cache{settings.GetDownloadCacheFolder(), settings.GetDownloadCacheDatabasePath(),
                      1u << 30, 24 * 3600 * kMicrosecondsPerSecond};
  RecordingDownloadRequests manager;
  DownloadRequestPlugIn plugIn{settings, cache, manager};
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
  // The cached target the relay never recorded is handed over to be recorded; the other asked of
  // the parent.
  EXPECT_THAT(manager.queued, ElementsAre(ElementsAre(Text(here))));
  EXPECT_THAT(manager.modes, ElementsAre(QueueMode::kNormal));
  EXPECT_THAT(manager.submitted, ElementsAre(ElementsAre(Text(indexed))));
  EXPECT_THAT(log.LinesWith("Unexpected exception while processing download request: "),
              ElementsAre("critical: Unexpected exception while processing download request: "
                          "A dynamic download needs a sha1 or sha256 digest"));
}

TEST_F(DownloadRequestPlugInTest, ARecordedCachedTargetIsAnsweredWithoutBeingQueued) {
  const T here = T::Dynamic(17, Cache("cached bytes"), 12, "http://h/here");
  DownloadState(settings.GetDownloadStateDatabasePath()).SetCompleted(here);
  EXPECT_THAT(Send("POST", "0\n" + Text(here) + "\n").body, HasSubstr(",status=Available\n"));
  EXPECT_THAT(manager.queued, ElementsAre(IsEmpty()));
}

TEST_F(DownloadRequestPlugInTest, ABodyThatDoesNotReadIsAnswered500) {
  const ClientAnswer answer = Send("POST", "0\nnot a target\n");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(answer.body, "class NotADownloadRequestTarget");
  EXPECT_THAT(log.LinesWith("DownloadRequestPlugIn: "),
              ElementsAre(AllOf(HasSubstr("debug: "), HasSubstr("NotADownloadRequestTarget"))));
  EXPECT_THAT(manager.queued, IsEmpty());
  EXPECT_THAT(manager.submitted, IsEmpty());
}

}  // namespace
