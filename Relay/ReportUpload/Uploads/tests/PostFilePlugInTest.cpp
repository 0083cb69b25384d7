#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Relay/ReportUpload/Uploads/RelayPostFilePlugIn.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/Relay/CountedVolume.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/Relay/UploadManagerTestSupport.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

const std::string kContent = "0123456789";

std::string SHA1Hex(const std::string& bytes) {
  return HashBytes(SHA1Digest(), UText<UTF8>(bytes)).ToHexStdString();
}
std::string SHA256Hex(const std::string& bytes) {
  return HashBytes(SHA256Digest(), UText<UTF8>(bytes)).ToHexStdString();
}
std::string Upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void SetNumber(const char* module, const char* variable, std::int32_t number) {
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "VYDRelay", module, variable, number));
}

std::string RequestBytes(const std::string& method, const std::string& query,
                         const std::string& body, std::size_t declared) {
  return method + " /cgi-bin/qzenterprise/PostFile.exe" + query +
         " HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
         body;
}

// Chunks posted from 127.0.0.2 and run through the relay's plug-in on the test's thread; the
// plug-in takes every peer for the relay's own client unless `ownAgent` is cleared.
struct PostFilePlugInTest : ::testing::Test, LoopbackRequestFixture {
  PostFilePlugInTest() {
    StartOpenSSLForTest();
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer",
                                         "ServerRootPath", scratch.Path("www")));
  }
  ClientAnswer Post(const std::string& query, const std::string& body,
                    const std::string& method = "POST", RelayPostFilePlugIn* target = nullptr) {
    const SharingPtr<HTTPRequestParameters> request =
        requests.Request(client, RequestBytes(method, query, body, body.size()));
    (target != nullptr ? *target : *plugIn).RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }
  std::unique_ptr<RelayPostFilePlugIn> MakePlugIn(bool uploadManagerRuns = false) {
    return std::make_unique<RelayPostFilePlugIn>(
        options, [this](const AcceptedSocket&) { return ownAgent.load(); }, uploadManagerRuns,
        room);
  }
  std::string Buffer() { return options.BufferDirectory().Text().StdString(); }
  std::string Root() { return options.ServerRootPath().Text().StdString(); }
  // The answer of a stored chunk: the file's size, no throttle, no chunk limit.
  static void ExpectStored(const ClientAnswer& answer, std::uint64_t size) {
    const std::string result = std::to_string(size) + ",0,0";
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("x-vyd-upload-result"), "Success=" + result);
    EXPECT_EQ(answer.body, "Success: " + result + "\r\n");
  }
  static void ExpectFailure(const ClientAnswer& answer, const std::string& text) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, text);
    EXPECT_EQ(answer.head.find("x-vyd-upload-result"), std::string::npos);
    EXPECT_EQ(answer.Header("x-tarvok-itclient-status"), "1");
  }

  PostFileOptionsManager options;
  std::atomic<bool> ownAgent{true};
  // The volume's free space as the uploads read it: the real one unless a test says otherwise.
  VolumeSpaceRead volume = &ReadVolumeSpace;
  VolumeRoom room{[this](const FileLocation& location) { return volume(location); }};
  std::unique_ptr<RelayPostFilePlugIn> plugIn = MakePlugIn();
};

// The answer's head line carries the result's own CR LF as its end, so the head goes on to its
// "Content-Length" and agent status; the complete file lands under its SHA-1 while an upload
// manager exists, else stays as the partial file.
TEST_F(PostFilePlugInTest, ACompleteBufferUploadIsAnsweredAndPutInPlace) {
  const std::string sha1 = SHA1Hex(kContent);
  {
    plugIn = MakePlugIn(true);
    const ClientAnswer answer = Post("?sha1=" + Upper(sha1) + "&range=0,9,10", kContent);
    ExpectStored(answer, 10);
    const std::size_t line = answer.head.find("\r\nx-vyd-upload-result: Success=10,0,0\r\n");
    ASSERT_NE(line, std::string::npos);
    const std::size_t length = answer.head.find("\r\nContent-Length: 17\r\n", line);
    ASSERT_NE(length, std::string::npos);
    EXPECT_NE(answer.head.find("\r\nx-tarvok-itclient-status: 1", length), std::string::npos);
    EXPECT_EQ(ReadFile(Buffer() + "/sha1/" + sha1), kContent);
    EXPECT_TRUE(FilesIn(Buffer() + "/Temp").empty());

    // "sha256" alone, "SHA1" in capitals, "sha1" after "sha256": each lands under the SHA-1.
    for (const std::string& query :
         {"?sha256=" + SHA256Hex(kContent), "?SHA1=" + sha1,
          "?sha256=" + SHA256Hex(kContent) + "&sha1=" + std::string(40, '0')}) {
      SCOPED_TRACE(query);
      std::filesystem::remove(Buffer() + "/sha1/" + sha1);
      ExpectStored(Post(query + "&range=0,9,10", kContent), 10);
      EXPECT_EQ(ReadFile(Buffer() + "/sha1/" + sha1), kContent);
    }
  }
  plugIn = MakePlugIn();
  std::filesystem::remove(Buffer() + "/sha1/" + sha1);
  ExpectStored(Post("?sha1=" + sha1 + "&range=0,9,10", kContent), 10);
  EXPECT_EQ(ReadFile(Buffer() + "/Temp/_" + sha1 + ".10"), kContent);
  EXPECT_TRUE(FilesIn(Buffer() + "/sha1").empty());
}

// The relay stores a chunk only where the partial file ends and always answers where that is.
TEST_F(PostFilePlugInTest, ChunksResumeWhereThePartialFileEnds) {
  const std::string sha1 = SHA1Hex(kContent);
  const std::string partial = Buffer() + "/Temp/_" + sha1 + ".10";
  ExpectStored(Post("?sha1=" + sha1 + "&range=1000,1009,2000", kContent), 0);
  EXPECT_TRUE(FilesIn(Buffer() + "/Temp").empty());

  // A body shorter than its range: what came is kept.
  ExpectStored(Post("?sha1=" + sha1 + "&range=0,9,10", kContent.substr(0, 4)), 4);
  ExpectStored(Post("?sha1=" + sha1 + "&range=0,9,10", kContent), 4);
  EXPECT_EQ(ReadFile(partial), kContent.substr(0, 4));
  ExpectStored(Post("?sha1=" + sha1 + "&range=4,9,10", kContent.substr(4)), 10);
  EXPECT_EQ(ReadFile(partial), kContent);

  // Without a range the chunk is the one byte at 0.
  const std::string other = SHA1Hex("ab");
  ExpectStored(Post("?sha1=" + other + "&totalsize=10", "ab"), 1);
  EXPECT_EQ(ReadFile(Buffer() + "/Temp/_" + other + ".10"), "a");

  // A wrong digest once the file is complete: refused, and the partial file is gone.
  const std::string wrong(40, 'c');
  ExpectStored(Post("?sha1=" + wrong + "&range=0,4,10", "01234"), 5);
  ExpectFailure(Post("?sha1=" + wrong + "&range=5,9,10", "56789"),
                "Hash mismatch.  File may have been corrupted.");
  EXPECT_FALSE(std::filesystem::exists(Buffer() + "/Temp/_" + wrong + ".10"));
  ExpectStored(Post("?sha1=" + wrong + "&range=5,9,10", "56789"), 0);
}

TEST_F(PostFilePlugInTest, BadRequestsAreAnsweredWithTheirTextAndStatus200) {
  SetNumber("UploadManager", "BufferDirectoryMaxSize", 100);
  const std::string sha1 = "&sha1=" + SHA1Hex(kContent);
  struct Case {
    std::string method;
    std::string query;
    const char* text;
  };
  const Case cases[] = {
      {"GET", "?range=0,9,10" + sha1, "this script only accepts POST operations"},
      {"POST", "", "no query parameters specified -- no hash value specified"},
      {"POST", "?", "no hash value specified"},
      {"POST", "?range=0,9,10&sha1=", "no hash value specified"},
      {"POST", "?range=0,9,10&sha1=" + std::string(130, 'a'), "no hash value specified"},
      {"POST", "?range=0,9,10&sha1=abc", "class InvalidHexDigit"},
      {"POST", "?range=5,4,10" + sha1, "invalid range value (start > end)"},
      {"POST", "?range=0" + sha1, "invalid range specification (first comma not found)"},
      {"POST", "?range=0,9" + sha1, "invalid range specification (second comma not found)"},
      {"POST", "?range=0,9,10,11" + sha1, "class NotANumeral"},
      {"POST", "?range=0,9,99999999999999999999" + sha1, "class NumeralTooLarge"},
      {"POST", "?chunkrange=5" + sha1, "invalid range specification (comma not found)"},
      {"POST", "?chunkrange=0,9" + sha1,
       "total size of file cannot be 0 (possibly invalid or missing range value)"},
      {"POST", "?range=0,19,10" + sha1, "invalid range value (end > total)"},
      {"POST", "?range=0,18446744073709551615,10" + sha1, "invalid range value (end > total)"},
      {"POST", "?range=0,9,101" + sha1, "Overloaded buffer directory. Try again later."},
      {"POST", "?range=91,100,101" + sha1, "Overloaded buffer directory. Try again later."},
      {"POST", "?range=0,9,10&protocolVersion=x" + sha1, "class NotANumeral"},
      {"POST", "?range=0,9,10&wwwname=.." + sha1, "class IllegalFileNameReserved"},
      {"POST", "?range=0,9,10&wwwname=a%2Fb" + sha1, "class IllegalFileName"},
      {"POST", "?range=0,9,10&wwwname=a.txt" + sha1, "Invalid operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + c.query);
    ExpectFailure(Post(c.query, kContent, c.method), c.text);
  }
  EXPECT_TRUE(FilesIn(Buffer() + "/Temp").empty());
  // A target name of 257 bytes counts as none: the buffer road takes the file.
  ExpectStored(Post("?range=0,9,10&wwwname=" + std::string(257, 'n') + sha1, kContent), 10);
}

// A new buffer upload is refused at the count limit, or when the bytes counted plus its total pass
// the size limit; an upload that has begun goes on.
TEST_F(PostFilePlugInTest, AFullBufferDirectoryRefusesNewUploadsOnly) {
  const std::string begun = SHA1Hex(kContent);
  std::filesystem::create_directories(Buffer() + "/Temp");
  std::ofstream(Buffer() + "/Temp/_" + begun + ".10", std::ios::binary) << kContent.substr(0, 5);
  std::filesystem::create_directories(Buffer() + "/sha1");
  for (int i = 0; i < 9999; ++i) {
    std::ofstream(Buffer() + "/sha1/f" + std::to_string(i));
  }
  ExpectFailure(Post("?sha1=" + SHA1Hex("new") + "&range=0,2,3", "new"),
                "Overloaded buffer directory. Try again later.");
  ExpectStored(Post("?sha1=" + begun + "&range=5,9,10", kContent.substr(5)), 10);

  // A new plug-in counts the directory again at once.
  plugIn = MakePlugIn();
  std::filesystem::remove_all(Buffer() + "/sha1");
  SetNumber("UploadManager", "BufferDirectoryMaxSize", 15);
  ExpectFailure(Post("?sha1=" + SHA1Hex("new") + "&range=0,2,6", "new"),
                "Overloaded buffer directory. Try again later.");
  ExpectStored(Post("?sha1=" + SHA1Hex("new") + "&range=0,2,5", "new"), 3);
}

// Begun uploads count against their address: when one address's begun uploads fill the count, a
// new upload of another address takes back the one idle longest (its file removed, and its next
// chunk is answered the size 0, where its sender starts again, however full the buffer); an
// address's own begun uploads are never taken for it.
TEST_F(PostFilePlugInTest, BegunUploadsOfTheAddressHoldingTheMostAreTakenBack) {
  SetNumber("UploadManager", "BufferDirectoryMaxCount", 20);
  const auto post = [&](const std::string& sha1, const std::string& range, const char* from) {
    const std::string bytes = RequestBytes("POST", "?sha1=" + sha1 + "&range=" + range, "x", 1);
    plugIn->RunRequest(requests.Request(client, bytes, from), stopped, configuration);
    return client.ReadAnswer();
  };
  std::vector<std::string> hog;
  for (int i = 0; i < 20; ++i) {
    hog.push_back(SHA1Hex("hog " + std::to_string(i)));
    ExpectStored(post(hog.back(), "0,0,2", "127.0.0.3"), 1);
  }
  ExpectFailure(post(SHA1Hex("hog more"), "0,0,2", "127.0.0.3"),
                "Overloaded buffer directory. Try again later.");
  ExpectStored(post(SHA1Hex("other"), "0,0,2", "127.0.0.4"), 1);
  EXPECT_FALSE(std::filesystem::exists(Buffer() + "/Temp/_" + hog.front() + ".2"));
  EXPECT_EQ(FilesIn(Buffer() + "/Temp").size(), 20u);
  // The upload taken back starts again; the others stay.
  ExpectStored(post(hog.front(), "1,1,2", "127.0.0.3"), 0);
  EXPECT_TRUE(std::filesystem::exists(Buffer() + "/Temp/_" + hog.back() + ".2"));
}

// A begun upload that a chunk works on, taken back for another address's new upload, counts no
// more from that moment: the new upload is let in at once, not after the next walk of the buffer;
// the chunk is answered as a refusal and never completes its upload.
TEST_F(PostFilePlugInTest, ABegunUploadTakenBackFromAWorkingChunkCountsNoMoreAtOnce) {
  SetNumber("UploadManager", "BufferDirectoryMaxCount", 2);
  plugIn = MakePlugIn();
  const auto post = [&](const std::string& sha1, const std::string& range, const char* from) {
    const std::string bytes = RequestBytes("POST", "?sha1=" + sha1 + "&range=" + range, "x", 1);
    plugIn->RunRequest(requests.Request(client, bytes, from), stopped, configuration);
    return client.ReadAnswer();
  };
  const std::string working = SHA1Hex("working");
  const std::string partial = Buffer() + "/Temp/_" + working + ".10";
  ExpectStored(Post("?sha1=" + working + "&range=0,0,10", "x"), 1);
  // Its next chunk brings one byte of five and waits for the rest: it works on the upload.
  TestClient slow;
  const SharingPtr<HTTPRequestParameters> chunk = requests.Request(
      slow, RequestBytes("POST", "?sha1=" + working + "&range=1,5,10", "y", 5), "127.0.0.3");
  std::thread running([&] { plugIn->RunRequest(chunk, stopped, configuration); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::filesystem::file_size(partial) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(std::filesystem::file_size(partial), 2u);
  // A second upload of the address, begun later: the working one is idle longest and goes first.
  ExpectStored(post(SHA1Hex("later"), "0,0,2", "127.0.0.3"), 1);
  ExpectStored(post(SHA1Hex("other"), "0,0,2", "127.0.0.4"), 1);
  running.join();
  ExpectFailure(slow.ReadAnswer(), "Overloaded buffer directory. Try again later.");
  EXPECT_FALSE(std::filesystem::exists(partial));
}

// Begun uploads go for a new upload only when what they free covers both what the count and what
// the size lack: none goes when they could cover the count alone (the newcomer would be refused
// all the same), and no more than needed goes when they cover both.
TEST_F(PostFilePlugInTest, BegunUploadsGoOnlyWhenTheyCoverBothShortfalls) {
  SetNumber("UploadManager", "BufferDirectoryMaxCount", 21);
  SetNumber("UploadManager", "BufferDirectoryMaxSize", 100);
  std::filesystem::create_directories(Buffer() + "/sha1");
  std::ofstream(Buffer() + "/sha1/kept", std::ios::binary) << std::string(50, 'k');
  plugIn = MakePlugIn();
  const auto post = [&](const std::string& sha1, const std::string& range, const char* from) {
    const std::string bytes = RequestBytes("POST", "?sha1=" + sha1 + "&range=" + range, "x", 1);
    plugIn->RunRequest(requests.Request(client, bytes, from), stopped, configuration);
    return client.ReadAnswer();
  };
  for (int i = 0; i < 20; ++i) {
    ExpectStored(post(SHA1Hex("hog " + std::to_string(i)), "0,0,2", "127.0.0.3"), 1);
  }
  // 21 files of 70 bytes: one file lacks, and 30 bytes, which the 20 begun bytes cannot free.
  ExpectFailure(post(SHA1Hex("large"), "0,0,60", "127.0.0.4"),
                "Overloaded buffer directory. Try again later.");
  EXPECT_EQ(FilesIn(Buffer() + "/Temp").size(), 20u);
  // 10 bytes lack: ten begun uploads go, and the newcomer's file takes the place of one.
  ExpectStored(post(SHA1Hex("small"), "0,0,40", "127.0.0.4"), 1);
  EXPECT_EQ(FilesIn(Buffer() + "/Temp").size(), 11u);
}

// New uploads let in together may find that the count's last place went to another once their
// file is made: such a file is removed as the upload is refused, so no file stays past the count
// or without an upload that was answered for it.
TEST_F(PostFilePlugInTest, NewUploadsLetInTogetherKeepNoFilePastTheCount) {
  SetNumber("UploadManager", "BufferDirectoryMaxCount", 5);
  std::filesystem::create_directories(Buffer() + "/sha1");
  for (int i = 0; i < 3; ++i) {
    std::ofstream(Buffer() + "/sha1/f" + std::to_string(i));
  }
  constexpr int kTogether = 6;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(Buffer() + "/Temp");
    // A new plug-in counts the directory at its first upload, which takes the fourth place.
    plugIn = MakePlugIn();
    ExpectStored(Post("?sha1=" + SHA1Hex("first " + std::to_string(round)) + "&range=0,0,2", "x"),
                 1);
    std::vector<TestClient> clients(kTogether);
    std::vector<SharingPtr<HTTPRequestParameters>> records;
    for (int i = 0; i < kTogether; ++i) {
      const std::string sha1 = SHA1Hex(std::to_string(round) + " " + std::to_string(i));
      records.push_back(requests.Request(
          clients[i], RequestBytes("POST", "?sha1=" + sha1 + "&range=0,0,2", "x", 1)));
    }
    std::latch start(kTogether);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTogether; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        plugIn->RunRequest(records[i], stopped, configuration);
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    std::size_t stored = 0;
    for (TestClient& each : clients) {
      stored += each.ReadAnswer().Header("x-vyd-upload-result") == "Success=1,0,0" ? 1 : 0;
    }
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(FilesIn(Buffer() + "/Temp").size(), stored + 1);
  }
}

// A begun upload keeps the total it began with: a chunk that declares another one is refused and
// nothing of it is stored.
TEST_F(PostFilePlugInTest, ABegunUploadKeepsItsTotal) {
  SetNumber("UploadManager", "BufferDirectoryMaxSize", 1 << 20);
  for (int i = 0; i < 8; ++i) {
    const std::string sha1 = SHA1Hex("upload " + std::to_string(i));
    ExpectStored(Post("?sha1=" + sha1 + "&range=0,0,2", "x"), 1);
    ExpectFailure(Post("?sha1=" + sha1 + "&range=1,1048574,1048576", "y"),
                  "invalid range value (total differs from the upload begun)");
    ExpectFailure(Post("?sha1=" + sha1 + "&range=0,9,10", "0123456789"),
                  "invalid range value (total differs from the upload begun)");
  }
  std::uint64_t held = 0;
  for (const auto& [name, content] : FilesIn(Buffer() + "/Temp")) {
    held += content.size();
  }
  EXPECT_EQ(held, 8u);
}

// A new upload is let in when its total fits beside what the buffer holds, and nothing is held for
// that total: one that declares the whole buffer and sends a byte keeps no room from the others.
// Each chunk takes room for its bytes as they come: one that finds none is refused part-way, its
// partial file cut back to where the chunk began, and its sender resumes there once there is room.
TEST_F(PostFilePlugInTest, AnUploadHoldsTheBytesItSentNotItsTotal) {
  SetNumber("UploadManager", "BufferDirectoryMaxSize", 1 << 20);
  const std::string left = SHA1Hex("left");
  ExpectStored(Post("?sha1=" + left + "&range=0,0,1048576", "x"), 1);
  const std::string newcomer(1048576 - 1 - 80000, 'n');
  const std::string admit = "?sha1=" + SHA1Hex(newcomer) + "&range=0," +
                            std::to_string(newcomer.size() - 1) + "," +
                            std::to_string(newcomer.size());
  ExpectStored(Post(admit, newcomer), newcomer.size());
  ExpectFailure(Post("?sha1=" + SHA1Hex("late") + "&range=0,0,80001", "l"),
                "Overloaded buffer directory. Try again later.");

  // 80,000 bytes are left: a chunk of 100,000 is let in and refused once its bytes pass them.
  const std::string resume = "?sha1=" + left + "&range=1,100000,1048576";
  const std::string chunk(100000, 'y');
  ExpectFailure(Post(resume, chunk), "Overloaded buffer directory. Try again later.");
  EXPECT_EQ(ReadFile(Buffer() + "/Temp/_" + left + ".1048576"), "x");

  // The newcomer went on to the parent.
  ASSERT_TRUE(std::filesystem::remove(Buffer() + "/Temp/_" + SHA1Hex(newcomer) + "." +
                                      std::to_string(newcomer.size())));
  plugIn = MakePlugIn();
  ExpectStored(Post(resume, chunk), 100001);
}

// With ThrottleKBPS 100 and three partial files at the last count, each sender gets a quarter.
TEST_F(PostFilePlugInTest, TheThrottleIsSharedByThePartialFiles) {
  SetNumber("PostFile", "ThrottleKBPS", 100);
  SetNumber("PostFile", "ChunkSize", 65536);
  std::filesystem::create_directories(Buffer() + "/Temp");
  for (const char* name : {"_1", "_2", "_3"}) {
    std::ofstream(Buffer() + "/Temp/" + name) << "x";
  }
  const ClientAnswer answer = Post("?sha1=" + SHA1Hex(kContent) + "&range=0,3,10", "0123");
  EXPECT_EQ(answer.Header("x-vyd-upload-result"), "Success=4,25600,65536");
}

// The console road: only for the relay's own client (or a verified certificate) while console
// uploads are allowed; chunks end as Uploads/{sha1}/{name}; the digest state lives in memory only.
TEST_F(PostFilePlugInTest, ConsoleUploadsOfTheRelaysOwnClient) {
  const std::string sha1 = SHA1Hex(kContent);
  const std::string query = "?sha1=" + sha1 + "&wwwname=report.txt&range=";
  ExpectFailure(Post(query + "0,3,10", "0123"), "Invalid operation");
  SetNumber("UploadManager", "AllowConsoleUploads", 1);
  ownAgent = false;
  ExpectFailure(Post(query + "0,3,10", "0123"), "Invalid operation");
  EXPECT_FALSE(std::filesystem::exists(Root() + "/Temp/_" + sha1));

  ownAgent = true;
  ExpectStored(Post(query + "0,3,10", "0123"), 4);
  ExpectStored(Post(query + "4,6,10", "456"), 7);
  ExpectStored(Post(query + "7,9,10", "789"), 10);
  EXPECT_EQ(ReadFile(Root() + "/Uploads/" + sha1 + "/report.txt"), kContent);
  EXPECT_TRUE(FilesIn(Root() + "/Temp").empty());

  // A verified client certificate opens the road to any peer.
  ownAgent = false;
  const std::string other = SHA1Hex("abc");
  {
    const SharingPtr<HTTPRequestParameters> request = requests.Request(
        client, RequestBytes("POST", "?sha1=" + other + "&wwwname=b.txt&range=0,2,3", "abc", 3));
    request->Connection().SetClientCertificateState(AcceptedSocket::kCertificateVerified);
    plugIn->RunRequest(request, stopped, configuration);
    ExpectStored(client.ReadAnswer(), 3);
    EXPECT_EQ(ReadFile(Root() + "/Uploads/" + other + "/b.txt"), "abc");
  }

  // After a restart the digest so far is gone: the partial file is dropped and the sender starts
  // again at 0.
  ownAgent = true;
  ExpectStored(Post(query + "0,3,10", "0123"), 4);
  plugIn = MakePlugIn();
  ExpectStored(Post(query + "4,9,10", "456789"), 0);
  EXPECT_FALSE(std::filesystem::exists(Root() + "/Temp/_" + sha1));

  // A tag without a protocol version: no answer at all.
  const SharingPtr<HTTPRequestParameters> tagged =
      requests.Request(client, RequestBytes("POST", query + "0,3,10&tag=t", "0123", 4));
  plugIn->RunRequest(tagged, stopped, configuration);
  EXPECT_EQ(client.ReadToEnd(), "");

  // A wrong digest: the size and digest checks refuse the file and drop it.
  const std::string wrong = "?sha1=" + std::string(40, 'd') + "&wwwname=w.txt&range=";
  ExpectStored(Post(wrong + "0,1,4", "ab"), 2);
  ExpectFailure(Post(wrong + "2,3,4", "cd"), "Hash mismatch.  File may have been corrupted.");
  EXPECT_TRUE(FilesIn(Root() + "/Temp").empty());
}

// A chunk takes its room from the volume's as it arrives: one that would leave less than the
// margin free is refused with the margin's reason, and neither the partial file nor the console
// road's digest takes any of it. On both roads the sender resumes where the file stands and the
// upload completes whole once there is room.
TEST_F(PostFilePlugInTest, AChunkPastTheVolumesMarginIsRefusedAndTheUploadResumes) {
  SetNumber("UploadManager", "AllowConsoleUploads", 1);
  std::string content(256u << 10, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 7 % 251);
  }
  const std::string sha1 = SHA1Hex(content);
  const std::uint64_t first = 64u << 10;
  const struct {
    std::string query;
    std::string partial;
    std::string complete;
  } roads[] = {
      {"?sha1=" + sha1 + "&range=", Buffer() + "/Temp/_" + sha1 + ".262144",
       Buffer() + "/Temp/_" + sha1 + ".262144"},
      {"?sha1=" + sha1 + "&wwwname=big.bin&range=", Root() + "/Temp/_" + sha1,
       Root() + "/Uploads/" + sha1 + "/big.bin"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.query);
    const auto chunk = [&](std::uint64_t from, std::uint64_t to) {
      return Post(road.query + std::to_string(from) + "," + std::to_string(to - 1) + "," +
                      std::to_string(content.size()),
                  content.substr(from, to - from));
    };
    ExpectStored(chunk(0, first), first);
    {
      // Less room above the margin than a writer is promised at once (VolumeRoom::kCheckBytes).
      CountedVolume disk({scratch.Path()}, 1ull << 30, FreeSpaceMargin(1ull << 30) + (1u << 20));
      volume = disk.Reading();
      const ClientAnswer refused = chunk(first, 3 * first);
      EXPECT_EQ(refused.status, 200);
      EXPECT_NE(refused.body.find(" would keep less than its free-space margin"),
                std::string::npos)
          << refused.body;
      EXPECT_EQ(refused.head.find("x-vyd-upload-result"), std::string::npos);
      EXPECT_GE(disk.LowestFreeBytes(), disk.Margin());
      volume = &ReadVolumeSpace;
    }
    EXPECT_EQ(std::filesystem::file_size(road.partial), first);
    ExpectStored(chunk(first, content.size()), content.size());
    EXPECT_TRUE(ReadFile(road.complete) == content);
  }
  EXPECT_EQ(room.PromisedBytes(), 0u);
}

// While one request stores a chunk of a file, another request for the same file is refused and
// the partial file gets the chunk once; on both roads.
TEST_F(PostFilePlugInTest, OneRequestAtATimeWorksOnAFile) {
  SetNumber("UploadManager", "AllowConsoleUploads", 1);
  const std::string sha1 = SHA1Hex(std::string(20, 'z'));
  struct Road {
    std::string query;
    std::string partial;
  };
  const Road roads[] = {
      {"?sha1=" + sha1 + "&range=0,9,20", Buffer() + "/Temp/_" + sha1 + ".20"},
      {"?sha1=" + sha1 + "&wwwname=z.txt&range=0,9,20", Root() + "/Temp/_" + sha1},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.query);
    TestClient slow;
    const SharingPtr<HTTPRequestParameters> first =
        requests.Request(slow, RequestBytes("POST", road.query, "zzz", 10));
    std::thread storing([&] { plugIn->RunRequest(first, stopped, configuration); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(road.partial) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ExpectFailure(Post(road.query, std::string(10, 'z')), "class LockedHashSetInUse");
    slow.Send(std::string(7, 'z'));
    storing.join();
    ExpectStored(slow.ReadAnswer(), 10);
    EXPECT_EQ(ReadFile(road.partial), std::string(10, 'z'));
  }
}

// Whether the account can open the file for reading, tried in a child that takes that account
// alone; the folder that holds the file is opened here, so only that folder's mode and the file's
// own stand in the way.
bool CanRead(uid_t account, gid_t group, const std::string& path) {
  const std::filesystem::path file(path);
  const std::string name = file.filename().string();  // the child only makes system calls
  const int folder = ::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(folder, 0) << file.parent_path();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(account) != 0) {
      ::_exit(2);
    }
    const int opened = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(opened >= 0 ? 0 : (errno == EACCES ? 1 : 3));
  }
  ::close(folder);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "child status " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What clients upload is the relay's account's alone, whatever the umask lets through: a partial
// buffer upload and a console upload are 0600, every folder the relay made above them is 0700,
// and another local account cannot read either.
TEST_F(PostFilePlugInTest, UploadsAreTheRelaysAccountsAlone) {
  const ScopedOverride<mode_t> open(&::umask, 022);
  SetNumber("UploadManager", "AllowConsoleUploads", 1);
  const std::string sha1 = SHA1Hex(kContent);
  ExpectStored(Post("?sha1=" + sha1 + "&range=0,3,10", "0123"), 4);
  const std::string console = SHA1Hex("abc");
  ExpectStored(Post("?sha1=" + console + "&wwwname=c.txt&range=0,2,3", "abc"), 3);
  const std::string files[] = {Buffer() + "/Temp/_" + sha1 + ".10",
                               Root() + "/Uploads/" + console + "/c.txt"};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    for (std::filesystem::path folder = std::filesystem::path(file).parent_path();
         folder.string().size() > scratch.Path().size(); folder = folder.parent_path()) {
      ASSERT_EQ(::stat(folder.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    }
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "reading as another account needs root to take that account";
  }
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const std::string& file : files) {
    EXPECT_FALSE(CanRead(nobody->pw_uid, nobody->pw_gid, file)) << file;
  }
}

// A head is refused when its body passes both the server's body size limit and the chunk size
// the relay asks for, whichever is larger: a chunk within either is judged by the upload.
TEST_F(PostFilePlugInTest, AHeadIsRefusedPastTheLargerOfTheBodyLimitAndTheChunkSize) {
  constexpr std::size_t kMiB = 1 << 20;
  const struct {
    const char* name;
    std::int32_t limitMiB;
    std::int32_t chunkBytes;
  } kCases[] = {
      {"ChunkLarger", 1, 4 * kMiB},
      {"LimitLarger", 4, 1 * kMiB},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetNumber("HTTPServer", "BodySizeLimit", c.limitMiB);
    SetNumber("PostFile", "ChunkSize", c.chunkBytes);
    for (const auto& [declared, refused] : {std::pair{3 * kMiB, false}, {5 * kMiB, true}}) {
      const SharingPtr<HTTPRequestParameters> head =
          requests.Request(client, RequestBytes("POST", "", "", declared));
      EXPECT_EQ(plugIn->IsBodyTooLarge(*head), refused) << declared;
    }
  }
}

}  // namespace
