#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Relay/Downloads/Fetch/Errors.h"
#include "Relay/Downloads/Fetch/RelayDownloader.h"
#include "Relay/Downloads/Manager/DownloadJobStop.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "tests/fakes/Downloads/EndlessReplies.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestSender.h"
#include "Shared/Portable/Vantreel/HTTP/RelayHTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"
#include "Shared/Portable/Vantreel/XML/XMLPlatformScope.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/FileSizeLimit.h"
#include "tests/fakes/HTTP/FixedRequesterPolicy.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using T = DownloadRequestTarget;

OpenSSLHashValue Digest(std::int32_t nid, const std::string& bytes) {
  return HashBytes(DigestForNID(nid), UText<UTF8>(bytes));
}

// Every result callback as one line: "succeeded {hex|none}", "failed {kind} {message}",
// "suspended".
class RecordingResults : public DownloadResultReceiver {
 public:
  void DownloadSucceeded(const T&, const std::optional<OpenSSLHashValue>& digest) override {
    Add("succeeded " + (digest ? digest->ToHexStdString() : std::string("none")));
  }
  void DownloadFailed(const T&, const DownloadErrorRecord& error) override {
    Add("failed " + std::to_string(error.kind) + " " + error.message.Text().StdString());
  }
  void DownloadSuspended(const T&) override { Add("suspended"); }

  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  // The lines once there is one (a minute at most).
  std::vector<std::string> WaitForResult() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::minutes(1), [this] { return !lines_.empty(); });
    return lines_;
  }

 private:
  void Add(std::string line) {
    const std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

struct Settings : FakeDownloadSettings {
  using FakeDownloadSettings::FakeDownloadSettings;
  bool GetCheckInternetFlag() override { return internet; }
  bool internet = true;
};

struct IndexOptions : HashIndexOptions {
  explicit IndexOptions(const ScratchDirectory& scratch)
      : hashIndex(scratch.Location("hashindex.xml")), urlIndex(scratch.Location("urlindex.xml")) {}
  FileLocation GetHashIndexPath() override { return hashIndex; }
  FileLocation GetUrlIndexPath() override { return urlIndex; }
  FileLocation GetIndexerTriggerPath() override { return FileLocation(); }
  std::uint32_t GetIndexerWaitTime() override { return 1; }
  bool HasHashIndex() override { return on; }
  bool HasUrlIndex() override { return on; }
  FileLocation hashIndex;
  FileLocation urlIndex;
  bool on = false;
};

// The class of a failure, by name, for the refusal tables.
std::string ClassOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BadContentRangeHeader&) {
    return "BadContentRangeHeader";
  } catch (const BadContentLengthHeader&) {
    return "BadContentLengthHeader";
  } catch (const DownloadSizeFailure&) {
    return "DownloadSizeFailure";
  } catch (const DownloadBodyTooLong&) {
    return "DownloadBodyTooLong";
  } catch (const DownloadVolumeTooFull&) {
    return "DownloadVolumeTooFull";
  } catch (const UnexpectedHTTPResponse&) {
    return "UnexpectedHTTPResponse";
  } catch (const curl::Error& error) {
    return "curl::Error " + std::to_string(error.Code());
  } catch (const StopRequest&) {
    return "StopRequest";
  } catch (const std::exception& other) {
    return std::string("other: ") + other.what();
  }
}

std::string Message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& caught) {
    return caught.what();
  }
}

// A relay downloader on a scratch root whose parent ("Server1") is a fake on 127.0.0.1; a second
// fake serves the downloads' own URLs. The process clock is the system's: the attempts' inactivity
// time-out runs on it.
class RelayDownloaderTest : public ::testing::Test {
 protected:
  RelayDownloaderTest() {
    InitializeDownloadStateDatabase(settings.GetDownloadsFolder(),
                                    settings.GetDownloadStateDatabasePath());
    SetParent(parent.URL("/"));
  }
  static void SetParent(const std::string& url) {
    ASSERT_TRUE(
        WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1", url));
  }
  FileLocation Progress() const { return scratch.Location("progress"); }
  std::string ProgressPath() const { return scratch.Path("progress"); }
  bool ProgressExists() const { return FileItem().Find(Progress()); }

  // One attempt at the URL: the digest's hex ("none") or the failure.
  std::string Fetch(const T& target, const std::string& url, std::exception_ptr* failure = nullptr,
                    RelayDownloader* by = nullptr) {
    DownloadState state(settings.GetDownloadStateDatabasePath());
    try {
      const std::optional<OpenSSLHashValue> digest = (by != nullptr ? *by : downloader)
          .FetchFile(target, UText<UTF8>(url), Progress(), state, interruptor, nullptr, nullptr,
                     &told);
      return digest ? digest->ToHexStdString() : "none";
    } catch (...) {
      if (failure != nullptr) {
        *failure = std::current_exception();
      }
      return "failed";
    }
  }
  std::vector<std::string> Run(const T& target, OwnURLUse ownURL = OwnURLUse::kAnywhere) {
    downloader.Download(target, Progress(), threads, transferStop, ownURL);
    std::vector<std::string> lines = results.WaitForResult();
    threads.JoinAll();
    return results.Lines();
  }
  std::vector<std::string> RangesAsked(const FakeParentServer& server) const {
    std::vector<std::string> ranges;
    for (const FakeRequest& request : server.Requests()) {
      ranges.push_back(request.RequestLine() + " " + request.Field("Range").value_or("-"));
    }
    return ranges;
  }

  bool openSSL = (StartOpenSSLForTest(), true);
  XMLPlatformScope xml;
  ScratchDirectory scratch;
  Settings settings{scratch};
  IndexOptions indexOptions{scratch};
  Event stop;
  FixedRequesterPolicy requesterPolicy;
  RelayHTTPRequester requester{requesterPolicy, requesterPolicy, stop};
  RecordingResults results;
  VolumeRoom room;
  RelayDownloader downloader{settings, results, indexOptions, stop, requester, room};
  FakeParentServer parent;
  FakeParentServer own;
  // What the attempts of Fetch told their job.
  DownloadJobProgress told;
  // The manager's interruptor, and the job's stop of the transfers the test starts.
  ThreadInterruptor interruptor;
  std::shared_ptr<DownloadJobStop> transferStop = std::make_shared<DownloadJobStop>(interruptor);
  // Joined first.
  ThreadGroup threads;
};

const std::string kBody(5000, 'b');

TEST_F(RelayDownloaderTest, AttemptsAskFromTheProgressFilesSizeAndDigestOnlyWholeBodies) {
  const T indexed = T::Indexed(17, 2, "http://h/f");
  parent.Enqueue(FakeReply::Answer(200, "OK", "hello"));
  EXPECT_EQ(Fetch(indexed, parent.URL("/a")), Digest(kSHA1NID, "hello").ToHexStdString());
  EXPECT_EQ(ReadFile(ProgressPath()), "hello");
  // Each attempt tells its job what it received, and whether its source sent the whole file to
  // an attempt that asked for a range.
  EXPECT_EQ(told.Received(), 5u);
  EXPECT_FALSE(told.RangeIgnored());

  // A resumed attempt appends where the file ends and digests nothing.
  const std::string head(1000, 'h');
  WriteFile(ProgressPath(), head);
  parent.Enqueue(FakeReply::Answer(206, "Partial Content", kBody.substr(1000),
                                   {"content-range: bytes 1000-4999/5000"}));
  EXPECT_EQ(Fetch(indexed, parent.URL("/b")), "none");
  EXPECT_EQ(ReadFile(ProgressPath()), head + kBody.substr(1000));
  EXPECT_EQ(told.Received(), 4005u);
  EXPECT_FALSE(told.RangeIgnored());

  // A whole answer to a resumed attempt rewrites the file from byte 0, digested with the target's
  // first algorithm.
  WriteFile(ProgressPath(), head);
  const T sha256First = T::Dynamic(17, Digest(kSHA256NID, kBody), 5000, "http://h/d");
  parent.Enqueue(FakeReply::Answer(200, "OK", kBody));
  EXPECT_EQ(Fetch(sha256First, parent.URL("/c")), Digest(kSHA256NID, kBody).ToHexStdString());
  EXPECT_EQ(ReadFile(ProgressPath()), kBody);
  EXPECT_EQ(told.Received(), 9005u);
  EXPECT_TRUE(told.RangeIgnored());
  EXPECT_EQ(told.Left(), 0u);

  EXPECT_THAT(RangesAsked(parent),
              ElementsAre("GET /a HTTP/1.1 bytes=0-", "GET /b HTTP/1.1 bytes=1000-",
                          "GET /c HTTP/1.1 bytes=1000-"));
}

TEST_F(RelayDownloaderTest, RefusedAnswersReachTheAttemptAsTheirOwnClassBeforeTheFileIsOpened) {
  const T indexed = T::Indexed(17, 2, "http://h/f");
  const T whole = T::Dynamic(17, Digest(kSHA1NID, kBody), 5000, "http://h/5000");
  const T hundred = T::Dynamic(17, Digest(kSHA1NID, "x"), 100, "http://h/100");
  const std::string head(1000, 'h');
  struct Case {
    const char* name;
    T target;
    bool resumed;  // a 1,000-byte progress file
    FakeReply reply;
    std::string failureClass;
    std::string message;
    bool deleted;  // a resumed file the server cannot continue
  };
  const auto range = [](const std::string& value) {
    return FakeReply::Answer(206, "Partial Content", std::string(4000, 'r'),
                             {"content-range: " + value});
  };
  const std::string badRange = "Received bad content-range header from server";
  const Case cases[] = {
      {"short range", indexed, true, range("bytes 0-499/5000"), "BadContentRangeHeader", badRange,
       true},
      {"unknown total", indexed, true, range("bytes 1000-4999/*"), "BadContentRangeHeader",
       badRange, true},
      {"no range", indexed, true, range("bytes */5000"), "BadContentRangeHeader", badRange, true},
      {"capital B", indexed, true, range("Bytes 1000-4999/5000"), "BadContentRangeHeader", badRange,
       true},
      {"wrong start", indexed, true, range("bytes 999-4999/5000"), "BadContentRangeHeader",
       badRange, true},
      {"range on a fresh file", indexed, false, range("bytes 0-499/5000"), "BadContentRangeHeader",
       badRange, false},
      {"bad service length", indexed, true,
       FakeReply::Answer(200, "OK", "x", {"x-vyd-downloadservice-contentlength: 12a"}),
       "BadContentLengthHeader", "Received bad content-length header from server", false},
      {"service length of another size", whole, true,
       FakeReply::Answer(200, "OK", "", {"x-vyd-downloadservice-contentlength: 0"}),
       "DownloadSizeFailure", "Requested size 5000 does not match actual size 0", false},
      {"content length of another size", hundred, false,
       FakeReply::Answer(200, "OK", std::string(101, 'x')), "DownloadSizeFailure",
       "Requested size 100 does not match actual size 101", false},
      {"not found", indexed, true, FakeReply::Answer(404, "Gone Away"), "UnexpectedHTTPResponse",
       "Unexpected HTTP response: 404 Not Found", false},
      {"range not satisfiable, fresh", indexed, false,
       FakeReply::Answer(416, "Range Not Satisfiable"), "UnexpectedHTTPResponse",
       "Unexpected HTTP response: 416 Requested Range Not Satisfiable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveQuietly(Progress(), QuietRemoval::kRetried);
    if (c.resumed) {
      WriteFile(ProgressPath(), head);
    }
    parent.Enqueue(c.reply);
    std::exception_ptr failure;
    ASSERT_EQ(Fetch(c.target, parent.URL("/f"), &failure), "failed");
    EXPECT_EQ(ClassOf(failure), c.failureClass);
    EXPECT_EQ(Message(failure), c.message);
    if (c.resumed && !c.deleted) {
      EXPECT_EQ(ReadFile(ProgressPath()), head);
    } else {
      EXPECT_FALSE(ProgressExists());
    }
  }
}

TEST_F(RelayDownloaderTest, AnIndexedDownloadWithoutStoredSizeRecordsTheAnnouncedOne) {
  const T indexed = T::Indexed(17, 2, "http://h/f");
  DownloadState state(settings.GetDownloadStateDatabasePath());
  state.ReplaceActionDownloads(17, {indexed});
  parent.Enqueue(FakeReply::Answer(200, "OK", kBody));
  EXPECT_NE(Fetch(indexed, parent.URL("/f")), "failed");
  EXPECT_EQ(state.GetContentLength(17, 2), 5000u);
}

TEST_F(RelayDownloaderTest, TheParentsMirrorComesFirstAndTheOwnURLAfterIt) {
  const T target = T::Dynamic(17, Digest(kSHA1NID, "own"), 3, own.URL("/file"));
  parent.Enqueue(FakeReply::Answer(404, "Not Found"));
  own.Enqueue(FakeReply::Answer(200, "OK", "own"));
  EXPECT_THAT(Run(target), ElementsAre("succeeded " + Digest(kSHA1NID, "own").ToHexStdString()));
  EXPECT_THAT(RangesAsked(parent),
              ElementsAre("GET /qzmirror/downloads/sha1/" +
                          Digest(kSHA1NID, "own").ToHexStdString() + " HTTP/1.1 bytes=0-"));
  EXPECT_THAT(RangesAsked(own), ElementsAre("GET /file HTTP/1.1 bytes=0-"));
}

TEST_F(RelayDownloaderTest, TheLastFailureIsReportedOnce) {
  const T target = T::Dynamic(17, Digest(kSHA1NID, "own"), 3, own.URL("/file"));
  parent.Enqueue(FakeReply::Answer(404, "Not Found"));
  own.Enqueue(FakeReply::Answer(500, "Internal Server Error"));
  EXPECT_THAT(Run(target),
              ElementsAre("failed 2 Unexpected HTTP response: 500 Internal Server Error"));
}

// The parent's mirror does not hold the download yet (404): when its own URL then gives it, the
// round says nothing of the parent's answer; when that fails too, the round says the parent's.
TEST_F(RelayDownloaderTest, TheParentsAnswerIsSaidOnlyForADownloadThatFails) {
  LogManagerRecording log{kCriticalChannel};
  const struct {
    const char* name;
    FakeReply own;
    std::vector<std::string> said;
  } kCases[] = {
      {"ThenGiven", FakeReply::Answer(200, "OK", "own"), {}},
      {"ThenFailed",
       FakeReply::Answer(500, "Internal Server Error"),
       {"Downloads: 1 request to the parent relay failed this round: the parent answered 404 "
        "Not Found"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveQuietly(Progress());
    parent.Enqueue(FakeReply::Answer(404, "Not Found"));
    own.Enqueue(c.own);
    const std::size_t before = log.Messages().size();
    Run(T::Dynamic(17, Digest(kSHA1NID, "own"), 3, own.URL("/file")));
    downloader.SayRoundFailures();
    std::vector<std::string> said;
    for (std::size_t i = before; i < log.Messages().size(); ++i) {
      said.push_back(log.Messages()[i].substr(0, log.Messages()[i].find(" (such as")));
    }
    EXPECT_EQ(said, c.said);
  }
}

// The transfers' failed requests to the parent are said a round at a time: a round of many failing
// downloads is one line (no line a URL), the next round failing the same way says nothing, and a
// round after a download from the parent succeeded says it again.
TEST_F(RelayDownloaderTest, ARoundOfFailingDownloadsIsOneLineOnceAnOutage) {
  LogManagerRecording log{kCriticalChannel};
  parent.SetDefaultReply(FakeReply::Answer(503, "Service Unavailable"));
  const auto fetch = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      const OpenSSLHashValue digest = Digest(kSHA1NID, std::to_string(i));
      EXPECT_EQ(Fetch(T::Dynamic(17, digest, 3, own.URL("/file")),
                      parent.URL("/qzmirror/downloads/sha1/" + digest.ToHexStdString())),
                "failed");
    }
  };
  const std::string said = "Downloads: 20 requests to the parent relay failed this round: the "
                           "parent answered 503 Service Unavailable (such as " +
                           parent.URL("/qzmirror/downloads/sha1/");
  fetch(0, 20);
  EXPECT_THAT(log.Messages(), IsEmpty());
  downloader.SayRoundFailures();
  ASSERT_THAT(log.Messages(), ElementsAre(testing::StartsWith(said)));
  EXPECT_THAT(log.Messages()[0], testing::EndsWith(") (setting __Relay_Control_Server1)"));
  fetch(20, 20);
  downloader.SayRoundFailures();
  EXPECT_EQ(log.Messages().size(), 1u);

  parent.Enqueue(FakeReply::Answer(200, "OK", "abc"));
  EXPECT_EQ(Fetch(T::Dynamic(17, Digest(kSHA1NID, "abc"), 3, own.URL("/file")), parent.URL("/ok")),
            Digest(kSHA1NID, "abc").ToHexStdString());
  fetch(40, 20);
  downloader.SayRoundFailures();
  EXPECT_THAT(log.Messages(), ElementsAre(testing::StartsWith(said), testing::StartsWith(said)));
}

TEST_F(RelayDownloaderTest, NoCandidateAtAllIsAnUnknownFailure) {
  SetParent("");
  settings.internet = false;
  EXPECT_THAT(Run(T::Dynamic(17, Digest(kSHA1NID, "own"), 3, own.URL("/file"))),
              ElementsAre("failed 2 Unknown failure"));
  EXPECT_THAT(own.Requests(), IsEmpty());
}

TEST_F(RelayDownloaderTest, ASilentParentTimesOutAndTheOwnURLIsTried) {
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDGather", "Download", "TimeoutSeconds", "1"));
  const T target = T::Dynamic(17, Digest(kSHA1NID, "own"), 3, own.URL("/file"));
  parent.SetDefaultReply(FakeReply::Silence());
  std::exception_ptr failure;
  // The time-out is the behaviour: the setting's second, far below the default's 30.
  Clock& system = Clock::System();
  const std::int64_t start = system.MonotonicMicroseconds();
  EXPECT_EQ(Fetch(target, parent.URL("/silent"), &failure), "failed");
  const std::int64_t waited = system.MonotonicMicroseconds() - start;
  EXPECT_EQ(ClassOf(failure), "curl::Error 28");
  EXPECT_GE(waited, kMicrosecondsPerSecond);
  EXPECT_LT(waited, 15 * kMicrosecondsPerSecond);

  own.Enqueue(FakeReply::Answer(200, "OK", "own"));
  EXPECT_THAT(Run(target), ElementsAre("succeeded " + Digest(kSHA1NID, "own").ToHexStdString()));
}

TEST_F(RelayDownloaderTest, AStopDuringTheOwnURLSuspendsTheDownloadAndNothingElse) {
  const T target = T::Dynamic(17, Digest(kSHA1NID, "own"), 3, own.URL("/file"));
  parent.Enqueue(FakeReply::Answer(404, "Not Found"));
  FakeReply held = FakeReply::Answer(200, "OK", "own");
  held.held = true;
  own.Enqueue(held);
  downloader.Download(target, Progress(), threads, transferStop, OwnURLUse::kAnywhere);
  ASSERT_TRUE(own.WaitForRequests(1));
  interruptor.RequestStop();
  EXPECT_THAT(results.WaitForResult(), ElementsAre("suspended"));
  threads.JoinAll();
  EXPECT_THAT(results.Lines(), ElementsAre("suspended"));
}

// A stop that the client sees inside one of its callbacks ends the attempt as libcurl's abort, a
// transfer error (HTTPRequestSender.h), not as the stop. On the last candidate the download is
// still suspended, its progress file kept for the next start, never failed: a stop of the relay
// while its transfers trickled left a row or two FAILED now and then, not resumed at the start.
TEST_F(RelayDownloaderTest, AStopThatEndsTheLastAttemptAsATransferErrorSuspendsTheDownload) {
  // The parent's requests as the real requester carries them; the own URL's as a stop inside a
  // callback ends them.
  struct StopInCallback : HTTPRequester {
    StopInCallback(HTTPRequester& parentRoad, ThreadInterruptor& transferStop, std::int32_t code)
        : parent(parentRoad), stop(transferStop), ending(code) {}
    void Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& answer,
                   std::uint64_t bodyLength, const HTTPHeaderMap& headers, Interruptor* interruptor,
                   bool downstream, bool tlsPolicy, const HTTPRequestOptions& options) override {
      if (RelayHTTPRequester::IsParentServerURL(url.Text())) {
        parent.Request(method, std::move(url), answer, answer.RequestBody(), bodyLength, headers,
                       interruptor, downstream, tlsPolicy, options);
        return;
      }
      stop.RequestStop();
      throw curl::Error(ending, UText<UTF8>());
    }
    HTTPRequester& parent;
    ThreadInterruptor& stop;
    const std::int32_t ending;
  };
  const T target = T::Dynamic(17, Digest(kSHA1NID, kBody), kBody.size(), own.URL("/file"));
  // libcurl's write error and its abort by a callback.
  for (const std::int32_t code : {23, 42}) {
    SCOPED_TRACE(code);
    interruptor.ClearStop();
    WriteFile(ProgressPath(), kBody.substr(0, 100));
    parent.Enqueue(FakeReply::Answer(404, "Not Found"));
    StopInCallback stopping(requester, interruptor, code);
    RelayDownloader cut{settings, results, indexOptions, stop, stopping, room};
    const std::size_t before = results.Lines().size();
    cut.Download(target, Progress(), threads, transferStop, OwnURLUse::kAnywhere);
    threads.JoinAll();
    const std::vector<std::string> lines = results.Lines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + before, lines.end()),
                ElementsAre("suspended"));
    EXPECT_EQ(ReadFile(ProgressPath()), kBody.substr(0, 100));
  }
}

TEST_F(RelayDownloaderTest, AHashIndexHitIsCopiedUnlessAProgressFileExists) {
  const std::string bytes = "indexed bytes";
  WriteFile(scratch.Path("local.bin"), bytes);
  const OpenSSLHashValue sha1 = Digest(kSHA1NID, bytes);
  WriteFile(scratch.Path("hashindex.xml"),
            "<i><f sha1='" + sha1.ToHexStdString() + "'>" + scratch.Path("local.bin") + "</f></i>");
  indexOptions.on = true;
  const T target = T::Dynamic(17, sha1, bytes.size(), own.URL("/file"));
  downloader.Download(target, Progress(), threads, transferStop, OwnURLUse::kAnywhere);
  EXPECT_THAT(results.Lines(), ElementsAre("succeeded none"));
  EXPECT_EQ(threads.Count(), 0u);
  EXPECT_EQ(ReadFile(ProgressPath()), bytes);

  // The file of an earlier attempt is never replaced: the transfer resumes it.
  RecordingResults second;
  RelayDownloader again{settings, second, indexOptions, stop, requester, room};
  WriteFile(ProgressPath(), "indexed");
  parent.Enqueue(
      FakeReply::Answer(206, "Partial Content", " bytes", {"content-range: bytes 7-12/13"}));
  again.Download(target, Progress(), threads, transferStop, OwnURLUse::kAnywhere);
  EXPECT_THAT(second.WaitForResult(), ElementsAre("succeeded none"));
  threads.JoinAll();
  EXPECT_THAT(RangesAsked(parent), ElementsAre(HasSubstr("bytes=7-")));
  EXPECT_EQ(ReadFile(ProgressPath()), bytes);
}

TEST_F(RelayDownloaderTest, AURLIndexHitIsNotUsedForATargetWithoutADigest) {
  WriteFile(scratch.Path("local.bin"), "unchecked");
  WriteFile(scratch.Path("urlindex.xml"),
            "<i><f url='http://h/f'>" + scratch.Path("local.bin") + "</f></i>");
  indexOptions.on = true;
  parent.Enqueue(FakeReply::Answer(200, "OK", "fetched"));
  EXPECT_THAT(Run(T::Indexed(17, 2, "http://h/f")),
              ElementsAre("succeeded " + Digest(kSHA1NID, "fetched").ToHexStdString()));
  EXPECT_EQ(ReadFile(ProgressPath()), "fetched");
}

TEST_F(RelayDownloaderTest, OnlyHTTPAndHTTPSAreFetchedAndRedirectsStayWithin) {
  WriteFile(scratch.Path("secret"), "secret bytes");
  const T target =
      T::Dynamic(17, Digest(kSHA1NID, "secret bytes"), 12, "file://" + scratch.Path("secret"));
  std::exception_ptr failure;
  EXPECT_EQ(Fetch(target, "file://" + scratch.Path("secret"), &failure), "failed");
  EXPECT_THAT(ClassOf(failure), HasSubstr("curl::Error"));
  EXPECT_FALSE(ProgressExists());

  for (const std::string& location : {"file://" + scratch.Path("secret"),
                                      "ftp://127.0.0.1:" + std::to_string(own.Port()) + "/x"}) {
    SCOPED_TRACE(location);
    parent.Enqueue(FakeReply::Redirect(302, location));
    EXPECT_EQ(Fetch(target, parent.URL("/moved"), &failure), "failed");
    EXPECT_THAT(ClassOf(failure), HasSubstr("curl::Error"));
    EXPECT_FALSE(ProgressExists());
  }
  EXPECT_THAT(own.Requests(), IsEmpty());
}

TEST_F(RelayDownloaderTest, ARefusedOwnURLWithoutAParentIsAWhitelistFailureAndSendsNothing) {
  SetParent("");
  EXPECT_THAT(Run(T::Dynamic(17, Digest(kSHA1NID, "own"), 3, own.URL("/file")),
                  OwnURLUse::kRefused),
              ElementsAre("failed 0 The requested URL does not pass this deployment's download "
                          "whitelist."));
  EXPECT_THAT(own.Requests(), IsEmpty());
  EXPECT_THAT(parent.Requests(), IsEmpty());
}

// A relay without a whitelist fetches no URL a client named that leads to this machine, a literal
// loopback address, a name of one or its IPv4-mapped form, judged as the transfer dials: nothing
// reaches the server, and the download fails as the whitelist refuses it, whether the relay has no
// parent or its parent's mirror answered 404 first. Named by the whitelist, the URL is fetched.
// (The IPv4-compatible and NAT64 forms, which a fault would dial through the machine's default
// route, are judged in MachineAddressesTest.)
TEST_F(RelayDownloaderTest, AClientsURLLeadingToThisMachineIsRefusedAsItIsDialled) {
  const std::string refused =
      "failed 0 The requested URL does not pass this deployment's download whitelist.";
  const std::string port = std::to_string(own.Port());
  for (const bool withParent : {false, true}) {
    SetParent(withParent ? parent.URL("/") : "");
    for (const std::string& url :
         {own.URL("/file"), "http://localhost:" + port + "/file", "http://127.1:" + port + "/file",
          "http://[::ffff:127.0.0.1]:" + port + "/file"}) {
      SCOPED_TRACE(url + (withParent ? " after the parent's 404" : " without a parent"));
      if (withParent) {
        parent.Enqueue(FakeReply::Answer(404, "Not Found"));
      }
      EXPECT_EQ(Run(T::Dynamic(17, Digest(kSHA1NID, "own"), 3, url), OwnURLUse::kOffThisMachine)
                    .back(),
                refused);
    }
  }
  EXPECT_THAT(own.Requests(), IsEmpty());
  EXPECT_EQ(parent.Requests().size(), 4u);

  SetParent("");
  own.Enqueue(FakeReply::Answer(200, "OK", "own"));
  EXPECT_EQ(Run(T::Dynamic(17, Digest(kSHA1NID, "own"), 3, own.URL("/file"))).back(),
            "succeeded " + Digest(kSHA1NID, "own").ToHexStdString());
}

// A crash after the last byte leaves a complete progress file, which the parent refuses to
// continue (416): the file goes, and the next candidate starts over.
TEST_F(RelayDownloaderTest, ACompleteProgressFileThatIsRefusedIsFetchedAgainFromByteZero) {
  WriteFile(ProgressPath(), kBody);
  const T target = T::Dynamic(17, Digest(kSHA1NID, kBody), 5000, own.URL("/file"));
  parent.Enqueue(FakeReply::Answer(416, "Range Not Satisfiable"));
  own.Enqueue(FakeReply::Answer(200, "OK", kBody));
  EXPECT_THAT(Run(target), ElementsAre("succeeded " + Digest(kSHA1NID, kBody).ToHexStdString()));
  EXPECT_THAT(RangesAsked(parent), ElementsAre(HasSubstr("bytes=5000-")));
  EXPECT_THAT(RangesAsked(own), ElementsAre("GET /file HTTP/1.1 bytes=0-"));
  EXPECT_EQ(ReadFile(ProgressPath()), kBody);
}

// Whatever the head says or leaves out, an attempt for a download of known size N writes at most
// N bytes: the attempt fails at the block that would pass them and its file goes. The process
// may write no file past N and one write block of the client (16 KiB), so a handler that counts
// too late fails its write instead.
TEST_F(RelayDownloaderTest, AnAnswerLongerThanItsDownloadFailsBeforeTheFilePassesItsSize) {
  constexpr std::size_t kSize = 256 * 1024;
  const std::string size = std::to_string(kSize);
  const T target = T::Dynamic(17, Digest(kSHA1NID, "n"), kSize, own.URL("/file"));
  const std::string longer(2 * kSize, 'l');
  struct Case {
    const char* name;
    bool resumed;  // from a 1,000-byte progress file
    FakeReply reply;
  };
  const Case cases[] = {
      {"close-delimited, endless", false, EndlessReply("HTTP/1.1 200 OK\r\n", false)},
      {"chunked, endless", false, EndlessReply("HTTP/1.1 200 OK\r\n", true)},
      {"the right range, an endless body", true,
       EndlessReply("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-" +
                        std::to_string(kSize - 1) + "/" + size + "\r\n",
                    false)},
      {"the right range, a longer content length", false,
       FakeReply::Answer(206, "Partial Content", longer,
                         {"Content-Range: bytes 0-" + std::to_string(kSize - 1) + "/" + size})},
      {"the right service length, a content length one longer", false,
       FakeReply::Answer(200, "OK", std::string(kSize + 1, 's'),
                         {"x-vyd-downloadservice-contentlength: " + size})},
  };
  const FileSizeLimit limit(kSize + 16 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveQuietly(Progress(), QuietRemoval::kRetried);
    if (c.resumed) {
      WriteFile(ProgressPath(), std::string(1000, 'h'));
    }
    own.Enqueue(c.reply);
    std::exception_ptr failure;
    ASSERT_EQ(Fetch(target, own.URL("/file"), &failure), "failed");
    EXPECT_EQ(ClassOf(failure), "DownloadBodyTooLong");
    EXPECT_EQ(Message(failure), "Received more than " + size + " bytes from server");
    EXPECT_FALSE(ProgressExists());
  }
}

// An action's download list has no size of its own: it stops at the cache's size limit, and at
// 16 MiB when the cache is set smaller.
TEST_F(RelayDownloaderTest, AURLRequestStopsAtTheCachesSizeLimit) {
  const struct {
    std::uint64_t cacheLimit;
    std::uint64_t bound;
  } cases[] = {{20u << 20, 20u << 20}, {0, 16u << 20}};
  const FileSizeLimit limit((20u << 20) + 16 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheLimit);
    settings.cacheLimitBytes = c.cacheLimit;
    RemoveQuietly(Progress(), QuietRemoval::kRetried);
    parent.Enqueue(EndlessReply("HTTP/1.1 200 OK\r\n", true));
    std::exception_ptr failure;
    ASSERT_EQ(Fetch(T::URLRequest(17), parent.URL("/qzmirror/downloads/17/dl_17"), &failure),
              "failed");
    EXPECT_EQ(Message(failure),
              "Received more than " + std::to_string(c.bound) + " bytes from server");
    EXPECT_FALSE(ProgressExists());
  }
}

// A volume whose free space is what a test says less what the progress file holds.
struct ShrinkingVolume {
  std::uint64_t total = 1ull << 30;
  std::uint64_t freeAtStart = 0;
  FileLocation file;
  int reads = 0;
  VolumeSpace operator()(const FileLocation&) {
    ++reads;
    FileItem item;
    const std::uint64_t held = item.Find(file) ? item.Size() : 0;
    return VolumeSpace{total, held < freeAtStart ? freeAtStart - held : 0};
  }
};

// Writing stops before the volume's free space falls below report intake's margin, reading the
// free space once per some MiB written; a download that fits above the margin still completes.
TEST_F(RelayDownloaderTest, WritingStopsAtTheVolumesFreeSpaceMargin) {
  auto volume = std::make_shared<ShrinkingVolume>();
  volume->file = Progress();
  const std::uint64_t margin = FreeSpaceMargin(volume->total);
  VolumeRoom tightRoom{[volume](const FileLocation& location) { return (*volume)(location); }};
  RelayDownloader tight{settings, results, indexOptions, stop, requester, tightRoom};
  const T huge = T::Dynamic(17, Digest(kSHA1NID, "h"), 1ull << 40, own.URL("/huge"));
  volume->freeAtStart = margin + (20u << 20);
  own.Enqueue(EndlessReply("HTTP/1.1 200 OK\r\n", false));
  std::exception_ptr failure;
  {
    const FileSizeLimit limit(20u << 20);
    ASSERT_EQ(Fetch(huge, own.URL("/huge"), &failure, &tight), "failed");
  }
  EXPECT_EQ(ClassOf(failure), "DownloadVolumeTooFull");
  EXPECT_FALSE(ProgressExists());
  EXPECT_LE(volume->reads, 6);

  // 2,000 bytes fit where 4 MiB would not.
  volume->freeAtStart = margin + 3000;
  own.Enqueue(FakeReply::Answer(200, "OK", std::string(2000, 'f')));
  const T small = T::Dynamic(17, Digest(kSHA1NID, std::string(2000, 'f')), 2000, own.URL("/s"));
  EXPECT_EQ(Fetch(small, own.URL("/s"), nullptr, &tight),
            Digest(kSHA1NID, std::string(2000, 'f')).ToHexStdString());
}

// A progress file longer than its download (one an older relay let run on) can hold nothing of
// it: it goes, and the attempt asks from byte 0.
TEST_F(RelayDownloaderTest, AProgressFileLongerThanItsDownloadIsFetchedFromByteZero) {
  WriteFile(ProgressPath(), kBody + "more");
  const T target = T::Dynamic(17, Digest(kSHA1NID, kBody), 5000, own.URL("/file"));
  own.Enqueue(FakeReply::Answer(200, "OK", kBody));
  EXPECT_EQ(Fetch(target, own.URL("/file")), Digest(kSHA1NID, kBody).ToHexStdString());
  EXPECT_THAT(RangesAsked(own), ElementsAre("GET /file HTTP/1.1 bytes=0-"));
}

// An own HTTPS server is trusted when the system's bundle or the deployment's client CA (in the
// key storage) issued its certificate, and refused when neither did.
TEST_F(RelayDownloaderTest, AnOwnHTTPSServerIsTrustedByTheSystemBundleOrTheClientCA) {
  const TestPKI& pki = TestPKI::Instance();
  own.ServeTLS(pki.Server().certificate.Get(), pki.Server().key.Get());
  own.SetDefaultReply(FakeReply::Answer(200, "OK", "own"));
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", UText<UTF8>(scratch.Path("client"))));
  const std::string clientCA = GetClientCACertificatePath().Text().StdString();
  std::filesystem::create_directories(std::filesystem::path(clientCA).parent_path());
  const T target = T::Dynamic(17, Digest(kSHA1NID, "own"), 3, own.HTTPSURL("/file"));
  const struct {
    const char* name;
    X509* bundle;
    X509* clientCA;
    bool trusted;
  } cases[] = {
      {"another CA, named by the bundle", pki.Root().certificate.Get(),
       pki.Stranger().certificate.Get(), true},
      {"another CA, not in the bundle", pki.Stranger().certificate.Get(),
       pki.Stranger().certificate.Get(), false},
      {"the client CA", pki.Stranger().certificate.Get(), pki.Root().certificate.Get(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveQuietly(Progress(), QuietRemoval::kRetried);
    WriteFile(scratch.Path("bundle.pem"), CertificatePEM(c.bundle));
    WriteFile(clientCA, CertificatePEM(c.clientCA));
    // The bundle alone stands for the system's anchors.
    std::filesystem::create_directories(scratch.Path("no-anchors"));
    const ScopedEnvironment bundle("SSL_CERT_FILE", scratch.Path("bundle.pem"));
    const ScopedEnvironment noFolder("SSL_CERT_DIR", scratch.Path("no-anchors"));
    std::exception_ptr failure;
    const std::string result = Fetch(target, own.HTTPSURL("/file"), &failure);
    EXPECT_EQ(result != "failed", c.trusted) << (failure ? Message(failure) : result);
  }
}

}  // namespace
