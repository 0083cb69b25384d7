#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ArrivalTimeWriter.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncHTTPFileReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/tests/DeletedFilesHeldOpen.h"
#include "Shared/Portable/Vantreel/HTTP/Server/tests/SenderHarness.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

// The client holds a whole answer: its head and as many body bytes as "Content-Length" says.
bool HasWholeAnswer(const SenderClient& client) {
  const AnswerText answer = client.Answer();
  return answer.complete &&
         answer.body.size() >= std::stoull("0" + answer.Header("Content-Length"));
}

// The number of answers that began in what the client received.
std::size_t StatusLines(const SenderClient& client) {
  std::size_t count = 0;
  for (std::size_t at = client.received.find("HTTP/1.1 "); at != std::string::npos;
       at = client.received.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

// Reads until the server closes (the socket is made blocking; bounded by a receive time-out).
void ReadToEnd(SenderClient& client) {
  ::fcntl(client.socket.Get(), F_SETFL, 0);
  const timeval bound{10, 0};
  ::setsockopt(client.socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(client.socket.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      client.ended = n == 0;
      return;
    }
    client.received.append(buffer, static_cast<std::size_t>(n));
  }
}

// The arrival reports of a client that received `bytes`, as the throttling peer writes them.
std::string ArrivalReport(std::uint64_t bytes) {
  std::string stream;
  StringReceiver target(stream);
  ArrivalTimeWriter writer(target);
  writer.Begin();
  writer.Arrival(0, bytes, 1'000, 0);
  return stream;
}

// Gives 1,000 bytes, then fails.
class FailingReader : public AsyncDataReader {
 public:
  bool IsDone() override { return false; }
  std::uint32_t Read(AsyncDataWriter& writer, std::uint32_t maxBytes) override {
    if (given_ >= 1'000) {
      throw ExceptionPL("the source broke");
    }
    const std::string bytes(std::min<std::uint32_t>(maxBytes, 1'000 - given_), 'r');
    ConstByteRange offered(bytes.data(), bytes.data() + bytes.size());
    writer.Write(offered);
    const auto taken = static_cast<std::uint32_t>(offered.begin - bytes.data());
    given_ += taken;
    return taken;
  }

 private:
  std::uint32_t given_ = 0;
};

class ResponseSenderSetTest : public ::testing::Test {
 protected:
  // The server storage folder, so that the server root is the web root inside it.
  static bool SetStoragePath() {
    return WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                    "StoragePath", "server");
  }
  std::string WebRoot(const std::string& relative) const {
    return scratch_.Path("server/wwwrootvyd/" + relative);
  }
  void WriteWebFile(const std::string& relative, const std::string& bytes) const {
    fs::create_directories(fs::path(WebRoot(relative)).parent_path());
    WriteFile(WebRoot(relative), bytes);
  }

  ScratchDirectory scratch_;
  const bool storagePathSet_ = SetStoragePath();
  const StartedSocketSystem started_;
  HTTPServerConfiguration configuration_{"VYDRelay"};
};

TEST_F(ResponseSenderSetTest, ErrorPageArrivesWithItsHeadLinesInOrder) {
  SenderHarness harness(configuration_);
  SenderClient client;
  const SharingPtr<HTTPRequestParameters> request = harness.Request(client, Get("/missing"));
  harness.Senders().Send(request, MakeErrorPageResponse(404));
  ASSERT_TRUE(harness.CycleUntil([&] { return HasWholeAnswer(client); }));

  const AnswerText answer = client.Answer();
  ASSERT_EQ(answer.head.size(), 6u);
  EXPECT_EQ(answer.head[0], "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answer.head[1], "Server: TarvokHTTPServer");
  EXPECT_EQ(answer.head[2].substr(0, 6), "Date: ");
  EXPECT_EQ(answer.head[2].size(), 6u + 29u);
  EXPECT_EQ(answer.head[2].substr(answer.head[2].size() - 4), " GMT");
  EXPECT_EQ(answer.head[3], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(answer.head[4], "Strict-Transport-Security: max-age=31536000; includeSubDomains");
  EXPECT_EQ(answer.head[5], "Content-Length: 99");
  EXPECT_EQ(answer.body, MakeErrorPageResponse(404).Body().View());
  EXPECT_TRUE(harness.CycleUntilIdle());

  SenderClient teapot;
  harness.Senders().Send(harness.Request(teapot, Get("/tea"), "127.0.0.3"),
                         HTTPResponse(418, ""));
  ASSERT_TRUE(harness.CycleUntil([&] { return HasWholeAnswer(teapot); }));
  EXPECT_EQ(teapot.Answer().head[0], "HTTP/1.1 418 Client Error");
}

struct KeepAliveCase {
  const char* name;
  std::string head;
  bool useKeepAlive;
  bool staysOpen;
};

TEST_F(ResponseSenderSetTest, ConnectionStaysOpenOnlyForAPlainGetWithKeepAlive) {
  const KeepAliveCase cases[] = {
      {"GetWithoutConnection", Get("/x"), true, true},
      {"GetWithConnectionClose", Get("/x", "Connection: CLOSE\r\n"), true, false},
      {"GetWithConnectionKeepAlive", Get("/x", "Connection: keep-alive\r\n"), true, true},
      {"Post", Get("/x", "Content-Length: 0\r\n", "POST"), true, false},
      {"KeepAliveOff", Get("/x"), false, false},
      {"HTTP10Get", "GET /x HTTP/1.0\r\nHost: relay\r\n\r\n", true, false},
      {"HTTP10GetWithKeepAlive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       false},
  };
  for (const KeepAliveCase& c : cases) {
    SCOPED_TRACE(c.name);
    configuration_.UseKeepAlive = c.useKeepAlive;
    SenderHarness harness(configuration_);
    SenderClient client;
    const SharingPtr<HTTPRequestParameters> request = harness.Request(client, c.head);
    harness.Senders().Send(request, MakeTextResponse("hello"));
    ASSERT_TRUE(harness.CycleUntilIdle());
    harness.CycleUntil([&] { return client.ended; }, 10);
    EXPECT_EQ(request->Connection().IsOpen(), c.staysOpen);
    EXPECT_EQ(client.ended, !c.staysOpen);
    EXPECT_EQ(client.Answer().body, "hello");
    // Every answer after which the connection closes says so.
    EXPECT_EQ(client.Answer().head[3] == "Connection: close", !c.staysOpen);
  }
}

// A dynamic sender tells the client to report arrivals, reads the reports and finishes in the
// cycle that reads the one covering its last byte. Asked on a server that does not allow it, the
// sender is a plain one that never watches its socket for reading.
TEST_F(ResponseSenderSetTest, DynamicSenderFinishesWithTheReportOfItsLastByte) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    configuration_.DynamicThrottleEnabled = allowed;
    SenderHarness harness(configuration_);
    SenderClient client;
    const SharingPtr<HTTPRequestParameters> request =
        harness.Request(client, Get("/d", "x-vyd-dynamic-enabled: 1\r\n"));
    harness.Senders().Send(request, MakeTextResponse(std::string(5'000, 'd')));
    // A byte from the client: only a socket in the read set shows it.
    client.Send(allowed ? ArrivalReport(0).substr(0, 1) : "x");
    SocketSelectSet probe;
    harness.Senders().AddSockets(probe);
    probe.Select(0);
    EXPECT_EQ(probe.IsReadable(request->Connection().Socket()), allowed);

    ASSERT_TRUE(harness.CycleUntil([&] { return HasWholeAnswer(client); }));
    const AnswerText answer = client.Answer();
    EXPECT_EQ(answer.head[3] == "x-vyd-sendbackchannel: 1", allowed);
    if (!allowed) {
      EXPECT_TRUE(harness.CycleUntilIdle(2));
      continue;
    }
    for (int cycle = 0; cycle < 5; ++cycle) {
      harness.Cycle();
    }
    EXPECT_EQ(harness.Senders().Count(), 1u);  // every byte out, none reported yet
    const std::string report = ArrivalReport(client.received.size()).substr(1);
    client.Send(report.substr(0, 5));
    harness.Cycle();
    EXPECT_EQ(harness.Senders().Count(), 1u);
    client.Send(report.substr(5));
    harness.Cycle();
    EXPECT_TRUE(harness.Senders().IsEmpty());
    EXPECT_TRUE(request->Connection().IsOpen());
  }
}

// A client that reads nothing: once "WriteTimeOut" passes without progress the answer is given up
// and its connection closed, so the client reads a short answer and the end of the stream, never
// an answer to the request it sent behind the first. A dynamic client that never reports is closed
// at the time-out too, counted from its last write.
TEST_F(ResponseSenderSetTest, WriteTimeOutClosesAnAnswerThatMakesNoProgress) {
  FakeClock clock;
  clock.SetAdvanceOnWait(true);
  const ScopedClock installed(clock);
  configuration_.WriteTimeOut = 1'000'000;
  SenderHarness harness(configuration_);

  SenderClient deaf;
  const SharingPtr<HTTPRequestParameters> request =
      harness.Request(deaf, Get("/big") + Get("/second"));
  harness.MakeDeaf(deaf);
  const std::string body(20 * 1024 * 1024, 'z');
  harness.Senders().Send(request, MakeTextResponse(body));
  ASSERT_TRUE(harness.CycleUntilIdle());
  EXPECT_FALSE(request->Connection().IsOpen());
  ReadToEnd(deaf);
  EXPECT_TRUE(deaf.ended);
  EXPECT_EQ(deaf.Answer().Header("Content-Length"), std::to_string(body.size()));
  EXPECT_LT(deaf.Answer().body.size(), body.size());
  EXPECT_EQ(StatusLines(deaf), 1u);

  configuration_.DynamicThrottleEnabled = true;
  SenderClient silent;
  const SharingPtr<HTTPRequestParameters> dynamic =
      harness.Request(silent, Get("/d", "x-vyd-dynamic-enabled: 1\r\n"), "127.0.0.3");
  // The socket is writable at once, so the whole answer goes out at the time it is queued; the
  // cycles the client takes to see it move the clock only while the sender waits.
  const std::int64_t answered = clock.MonotonicMicroseconds();
  harness.Senders().Send(dynamic, MakeTextResponse("small"));
  ASSERT_TRUE(harness.CycleUntil([&] { return HasWholeAnswer(silent); }));
  ASSERT_TRUE(harness.CycleUntilIdle());
  EXPECT_GE(clock.MonotonicMicroseconds() - answered, 1'000'000);
  EXPECT_FALSE(dynamic->Connection().IsOpen());
  harness.CycleUntil([&] { return silent.ended; }, 50);
  EXPECT_TRUE(silent.ended);
}

TEST_F(ResponseSenderSetTest, FailingSenderEndsAloneWithADebugLine) {
  LogManagerRecording log{kDebugChannel};
  SenderHarness harness(configuration_);
  SenderClient failing, second, third;
  const SharingPtr<HTTPRequestParameters> request = harness.Request(failing, Get("/f"));
  harness.Senders().QueueReaderForTest(request, std::make_unique<FailingReader>());
  harness.Senders().Send(harness.Request(second, Get("/s"), "127.0.0.3"),
                         MakeTextResponse(std::string(30'000, 's')));
  harness.Senders().Send(harness.Request(third, Get("/t"), "127.0.0.4"),
                         MakeTextResponse(std::string(30'000, 't')));
  ASSERT_TRUE(harness.CycleUntilIdle());
  harness.CycleUntil([&] { return failing.ended; }, 50);

  EXPECT_TRUE(failing.ended);
  EXPECT_EQ(failing.received, std::string(1'000, 'r'));
  EXPECT_TRUE(HasWholeAnswer(second));
  EXPECT_TRUE(HasWholeAnswer(third));
  bool logged = false;
  for (const std::string& line : log.Messages()) {
    logged |= line.find("PumpSockets write error with client 127.0.0.2: the source broke") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// A file cut short after its head was composed: the answer ends short and the connection closes,
// so the request behind it is never answered.
TEST_F(ResponseSenderSetTest, FileCutShortEndsItsAnswerAndItsConnection) {
  WriteWebFile("qzmirror/big.bin", Pattern(1024 * 1024));
  SenderHarness harness(configuration_);
  SenderClient client;
  const SharingPtr<HTTPRequestParameters> request =
      harness.Request(client, Get("/qzmirror/big.bin") + Get("/qzmirror/big.bin"));
  harness.Senders().ServeFile(request, "/qzmirror/big.bin", "utf-8");
  ASSERT_EQ(::truncate(WebRoot("qzmirror/big.bin").c_str(), 100 * 1024), 0);
  ASSERT_TRUE(harness.CycleUntilIdle());
  ReadToEnd(client);
  EXPECT_TRUE(client.ended);
  EXPECT_FALSE(request->Connection().IsOpen());
  EXPECT_EQ(client.Answer().Header("Content-Length"), "1048576");
  EXPECT_EQ(client.Answer().body, Pattern(100 * 1024));
  EXPECT_EQ(StatusLines(client), 1u);
}

// A client that takes a large file as fast as it comes leaves the others their turn in every
// cycle: the stream writes at most ThrottledResponseSender::kTurnBytes a cycle, and a small answer
// queued behind it is whole within a few cycles while the stream is far from done, on the road of
// the published folders and on that of a resolved location (the download cache) alike.
TEST_F(ResponseSenderSetTest, AStreamLeavesTheOthersTheirTurnInEveryCycle) {
  WriteWebFile("qzmirror/large.bin", "");
  fs::resize_file(WebRoot("qzmirror/large.bin"), 64 * 1024 * 1024);
  WriteWebFile("qzmirror/small.bin", Pattern(100 * 1024));
  using Serve = std::function<void(ResponseSenderSet&, const SharingPtr<HTTPRequestParameters>&,
                                   const std::string&)>;
  const struct {
    const char* road;
    Serve serve;
  } roads[] = {
      {"published folders",
       [](ResponseSenderSet& senders, const SharingPtr<HTTPRequestParameters>& request,
          const std::string& name) { senders.ServeFile(request, "/qzmirror/" + name, "utf-8"); }},
      {"resolved location",
       [this](ResponseSenderSet& senders, const SharingPtr<HTTPRequestParameters>& request,
              const std::string& name) {
         EXPECT_TRUE(
             senders.ServeFileAt(request, FileLocation(WebRoot("qzmirror/" + name).c_str())));
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    SenderHarness harness(configuration_);
    SenderClient stream;
    SenderClient small;
    road.serve(harness.Senders(), harness.Request(stream, Get("/qzmirror/large.bin")), "large.bin");
    road.serve(harness.Senders(), harness.Request(small, Get("/qzmirror/small.bin"), "127.0.0.3"),
               "small.bin");
    const ThrottledResponseSender& large = *harness.Senders().SendersForTest().front();
    std::uint64_t sent = 0;
    for (int cycle = 0; cycle < 16 && !HasWholeAnswer(small); ++cycle) {
      harness.Cycle();
      EXPECT_LE(large.BytesSent() - sent, ThrottledResponseSender::kTurnBytes) << cycle;
      sent = large.BytesSent();
    }
    EXPECT_TRUE(HasWholeAnswer(small));
    EXPECT_EQ(small.Answer().body, Pattern(100 * 1024));
    // The stream goes on.
    EXPECT_EQ(harness.Senders().Count(), 1u);
  }
}

struct FileCase {
  const char* range;
  const char* status;
  const char* contentRange;
  std::size_t first, length;
};

TEST_F(ResponseSenderSetTest, ServesResolvedFilesWithRanges) {
  FakeClock clock;  // 2021-01-01
  clock.SetAdvanceOnWait(true);
  const ScopedClock installed(clock);
  const std::string file = Pattern(1'000);
  WriteFile(scratch_.Path("cached"), file);
  FileItem(scratch_.Location("cached"))
      .SetLastWriteTime(clock.WallMicroseconds() + 366 * kMicrosecondsPerDay);
  fs::create_directory(scratch_.Path("folder"));
  const FileCase cases[] = {
      {"", "HTTP/1.1 200 OK", "", 0, 1'000},
      {"bytes=100-199", "HTTP/1.1 206 Partial Content", "bytes 100-199/1000", 100, 100},
      {"bytes=-500", "HTTP/1.1 206 Partial Content", "bytes 500-999/1000", 500, 500},
      {"bytes=5000-", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */1000", 0, 0},
      {"bytes=-0", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", "HTTP/1.1 200 OK", "", 0, 1'000},
  };
  SenderHarness harness(configuration_);
  std::vector<std::unique_ptr<SenderClient>> clients;
  for (const FileCase& c : cases) {
    clients.push_back(std::make_unique<SenderClient>());
    const std::string range = *c.range == '\0' ? "" : std::string("Range: ") + c.range + "\r\n";
    EXPECT_TRUE(harness.Senders().ServeFileAt(
        harness.Request(*clients.back(), Get("/cached", range)), scratch_.Location("cached")));
  }
  // A missing file is the caller's to answer; a folder is not found.
  SenderClient missing, folder;
  EXPECT_FALSE(
      harness.Senders().ServeFileAt(harness.Request(missing, Get("/m")), scratch_.Location("none")));
  EXPECT_TRUE(harness.Senders().ServeFileAt(harness.Request(folder, Get("/f")),
                                            scratch_.Location("folder")));
  ASSERT_TRUE(harness.CycleUntilIdle());
  harness.Cycle();

  const std::string now(FormatHTTPDate(CurrentTime()).Text().View());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const FileCase& c = cases[i];
    SCOPED_TRACE(*c.range == '\0' ? "no range" : c.range);
    const AnswerText answer = clients[i]->Answer();
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.head[0], c.status);
    EXPECT_EQ(answer.Header("Content-Range"), c.contentRange);
    if (std::string(c.status).find("416") != std::string::npos) {
      EXPECT_EQ(answer.body, MakeErrorPageResponse(416).Body().View());
      continue;
    }
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(answer.Header("Last-Modified"), now);  // not the future date of the file
    EXPECT_EQ(answer.body, file.substr(c.first, c.length));
  }
  EXPECT_EQ(missing.received, "");
  EXPECT_EQ(folder.Answer().head[0], "HTTP/1.1 404 Not Found");
}

// A file kept open between answers and then deleted is closed once unused for its idle time,
// though no other request comes: the set's deadline comes by then (the pump waits no longer), and
// the service at that deadline closes it, on the road of the published folders and on that of a
// resolved location (the download cache) alike.
TEST_F(ResponseSenderSetTest, ADeletedKeptFileClosesWithinItsIdleTimeWithoutAnotherRequest) {
  FakeClock clock;
  clock.SetAdvanceOnWait(true);
  const ScopedClock installed(clock);
  WriteWebFile("qzmirror/static.bin", "static");
  WriteFile(scratch_.Path("cached.bin"), "cached");
  SenderHarness harness(configuration_);
  SenderClient published, resolved;
  const SharingPtr<HTTPRequestParameters> first =
      harness.Request(published, Get("/qzmirror/static.bin"));
  const SharingPtr<HTTPRequestParameters> second =
      harness.Request(resolved, Get("/c"), "127.0.0.3");
  const std::int64_t served = clock.MonotonicMicroseconds();
  harness.Senders().ServeFile(first, "/qzmirror/static.bin", "utf-8");
  ASSERT_TRUE(harness.Senders().ServeFileAt(second, scratch_.Location("cached.bin")));
  ASSERT_TRUE(harness.CycleUntilIdle());
  harness.Cycle();
  EXPECT_EQ(published.Answer().body, "static");
  EXPECT_EQ(resolved.Answer().body, "cached");
  fs::remove(WebRoot("qzmirror/static.bin"));
  fs::remove(scratch_.Path("cached.bin"));
  ASSERT_EQ(DeletedFilesHeldOpen(scratch_.Path()), 2u);

  const std::int64_t latest =
      served + ServedFileCache::kIdleMicroseconds + ServedFileCache::kIdleCheckMicroseconds;
  SocketSelectSet nothingReady;
  for (int wake = 0; wake < 100 && DeletedFilesHeldOpen(scratch_.Path()) != 0; ++wake) {
    const std::int64_t deadline = harness.Senders().NextDeadline(clock.MonotonicMicroseconds());
    ASSERT_LE(deadline, latest) << "wake " << wake;
    clock.AdvanceTo(deadline);
    harness.Senders().ServiceWritable(nothingReady, clock.MonotonicMicroseconds());
  }
  EXPECT_EQ(DeletedFilesHeldOpen(scratch_.Path()), 0u);
  EXPECT_GE(clock.MonotonicMicroseconds(), served + ServedFileCache::kIdleMicroseconds);
}

struct PathCase {
  const char* path;
  const char* charset;
  const char* status;
  const char* body;  // the file's bytes for 200
};

// The server root at its default, the web root, with published trees beside a database, partial
// uploads and symbolic links: only files inside the published trees are served, and no client
// ever receives a byte of another file.
TEST_F(ResponseSenderSetTest, ServesOnlyFilesOfThePublishedTrees) {
  ASSERT_EQ(configuration_.ServerRootPath, FileLocation(WebRoot("").c_str()));
  WriteWebFile("qzmirror/a.txt", "published a");
  WriteWebFile("qzmirror/\xC3\xA9.txt", "published e");
  WriteWebFile("mailbox/files/0a/1b/0123456789abcdef0123456789abcdef01234567", "mailbox file");
  WriteWebFile("a.txt", "SECRET root");
  WriteWebFile("Temp/_x", "SECRET upload");
  WriteWebFile("mailbox/Mailboxes.db", "SECRET database");
  WriteWebFile("qzmirror/x.db", "SECRET copy");
  WriteFile(scratch_.Path("outside.txt"), "SECRET outside");
  fs::create_directories(WebRoot("qzmirror/sub"));
  fs::create_symlink(scratch_.Path("outside.txt"), WebRoot("qzmirror/l"));
  fs::create_symlink(WebRoot("mailbox/Mailboxes.db"), WebRoot("qzmirror/m"));
  fs::create_directory_symlink(WebRoot("Temp"), WebRoot("qzmirror/t"));

  const PathCase cases[] = {
      {"/qzmirror/a.txt", "utf-8", "HTTP/1.1 200 OK", "published a"},
      {"/mailbox/files/0a/1b/0123456789abcdef0123456789abcdef01234567", "utf-8",
       "HTTP/1.1 200 OK", "mailbox file"},
      {"/qzmirror/%E9.txt", "iso-8859-1", "HTTP/1.1 200 OK", "published e"},
      {"/a.txt", "utf-8", "HTTP/1.1 404 Not Found", ""},
      {"/Temp/_x", "utf-8", "HTTP/1.1 404 Not Found", ""},
      {"/mailbox/Mailboxes.db", "utf-8", "HTTP/1.1 404 Not Found", ""},
      {"/qzmirror/x.db", "utf-8", "HTTP/1.1 404 Not Found", ""},
      {"/qzmirror/l", "utf-8", "HTTP/1.1 404 Not Found", ""},
      {"/qzmirror/m", "utf-8", "HTTP/1.1 404 Not Found", ""},
      {"/qzmirror/t/_x", "utf-8", "HTTP/1.1 404 Not Found", ""},
      {"/qzmirror/sub", "utf-8", "HTTP/1.1 404 Not Found", ""},
      {"/qzmirror/%2E%2E/a.txt", "utf-8", "HTTP/1.1 400 Bad Request", ""},
      {"/qzmirror/a%2Fb", "utf-8", "HTTP/1.1 400 Bad Request", ""},
      {"/qzmirror/%00", "utf-8", "HTTP/1.1 404 Not Found", ""},
      {"/qzmirror/%FF", "utf-8", "HTTP/1.1 400 Bad Request", ""},
  };
  SenderHarness harness(configuration_);
  std::vector<std::unique_ptr<SenderClient>> clients;
  for (const PathCase& c : cases) {
    clients.push_back(std::make_unique<SenderClient>());
    harness.Senders().ServeFile(harness.Request(*clients.back(), Get(c.path)), c.path, c.charset);
  }
  ASSERT_TRUE(harness.CycleUntilIdle());
  harness.Cycle();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    const AnswerText answer = clients[i]->Answer();
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.head[0], cases[i].status);
    if (*cases[i].body != '\0') {
      EXPECT_EQ(answer.body, cases[i].body);
    }
    EXPECT_EQ(clients[i]->received.find("SECRET"), std::string::npos);
  }
}

// A file is served open from the previous answer only while its path still leads to it: each
// change between two answers of one path gives the answer a fresh open would give.
TEST_F(ResponseSenderSetTest, AChangedPathIsAnsweredAsItIsNow) {
  struct ChangeCase {
    const char* name;
    std::function<void()> change;
    const char* status;
    const char* body;  // "" when the answer has no body to compare
  };
  const ChangeCase cases[] = {
      {"nothing changed", [] {}, "HTTP/1.1 200 OK", "first"},
      {"replaced by a file of the same size",
       [this] {
         WriteWebFile("qzmirror/d/new", "other");
         fs::rename(WebRoot("qzmirror/d/new"), WebRoot("qzmirror/d/f.txt"));
       },
       "HTTP/1.1 200 OK", "other"},
      {"rewritten in place, longer",
       [this] { WriteWebFile("qzmirror/d/f.txt", "first, and more"); },
       "HTTP/1.1 200 OK", "first, and more"},
      {"deleted", [this] { fs::remove(WebRoot("qzmirror/d/f.txt")); },
       "HTTP/1.1 404 Not Found", ""},
      {"replaced by a link to a published file",
       [this] {
         WriteWebFile("qzmirror/other.txt", "linked");
         fs::remove(WebRoot("qzmirror/d/f.txt"));
         fs::create_symlink(WebRoot("qzmirror/other.txt"), WebRoot("qzmirror/d/f.txt"));
       },
       "HTTP/1.1 404 Not Found", ""},
      {"its folder replaced by a link to a folder outside",
       [this] {
         WriteFile(scratch_.Path("outside/f.txt"), "SECRET");
         fs::remove_all(WebRoot("qzmirror/d"));
         fs::create_directory_symlink(scratch_.Path("outside"), WebRoot("qzmirror/d"));
       },
       "HTTP/1.1 404 Not Found", ""},
      {"replaced by a folder",
       [this] {
         fs::remove(WebRoot("qzmirror/d/f.txt"));
         fs::create_directories(WebRoot("qzmirror/d/f.txt"));
       },
       "HTTP/1.1 404 Not Found", ""},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(WebRoot("qzmirror"));
    fs::remove_all(scratch_.Path("outside"));
    fs::create_directories(scratch_.Path("outside"));
    WriteWebFile("qzmirror/d/f.txt", "first");
    SenderHarness harness(configuration_);
    SenderClient before;
    harness.Senders().ServeFile(harness.Request(before, Get("/qzmirror/d/f.txt")),
                                "/qzmirror/d/f.txt", "utf-8");
    ASSERT_TRUE(harness.CycleUntilIdle());
    ASSERT_EQ(before.Answer().body, "first");
    c.change();
    SenderClient after;
    harness.Senders().ServeFile(harness.Request(after, Get("/qzmirror/d/f.txt")),
                                "/qzmirror/d/f.txt", "utf-8");
    ASSERT_TRUE(harness.CycleUntilIdle());
    harness.Cycle();
    const AnswerText answer = after.Answer();
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.head[0], c.status);
    if (*c.body != '\0') {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.Header("Content-Length"), std::to_string(std::string(c.body).size()));
    }
    EXPECT_EQ(after.received.find("SECRET"), std::string::npos);
  }
}

// A client that asks for ever new paths cannot grow the kept resolutions past their bound, nor with
// a path too long to keep; a kept one still answers as a fresh one.
TEST_F(ResponseSenderSetTest, TheKeptPathResolutionsStayWithinTheirBound) {
  WriteWebFile("qzmirror/kept.txt", "kept");
  SenderHarness harness(configuration_);
  const auto serve = [&](const std::string& path) {
    SenderClient client;
    harness.Senders().ServeFile(harness.Request(client, Get(path)), path, "utf-8");
    EXPECT_TRUE(harness.CycleUntilIdle());
    harness.Cycle();
    return client.Answer();
  };
  EXPECT_EQ(serve("/qzmirror/kept.txt").body, "kept");
  std::size_t most = 0;
  for (std::size_t i = 0; i < ResponseSenderSet::kMostResolvedPaths + 20; ++i) {
    EXPECT_EQ(serve("/qzmirror/missing" + std::to_string(i)).head[0], "HTTP/1.1 404 Not Found");
    most = std::max(most, harness.Senders().ResolvedPathCountForTest());
  }
  EXPECT_EQ(most, ResponseSenderSet::kMostResolvedPaths);
  const std::size_t before = harness.Senders().ResolvedPathCountForTest();
  serve("/qzmirror/" + std::string(ResponseSenderSet::kMostResolvedPathBytes, 'l'));
  EXPECT_EQ(harness.Senders().ResolvedPathCountForTest(), before);
  EXPECT_EQ(serve("/qzmirror/kept.txt").body, "kept");
}

// With a character set other than UTF-8, a segment's decoding is chosen by what exists on disk,
// so each request resolves its path again: a UTF-8 name that appears meanwhile is served, where a
// resolution kept from before would still name the other file. ("%C3%A9" is "\xC3\xA9" in UTF-8,
// "\xC3\x83\xC2\xA9" read as windows-1252.)
TEST_F(ResponseSenderSetTest, ANameChosenByWhatExistsIsChosenAgainForEachRequest) {
  WriteWebFile("qzmirror/\xC3\x83\xC2\xA9.txt", "windows-1252");
  SenderHarness harness(configuration_);
  for (const char* expected : {"windows-1252", "utf-8"}) {
    SCOPED_TRACE(expected);
    SenderClient client;
    harness.Senders().ServeFile(harness.Request(client, Get("/qzmirror/%C3%A9.txt")),
                                "/qzmirror/%C3%A9.txt", "windows-1252");
    ASSERT_TRUE(harness.CycleUntilIdle());
    harness.Cycle();
    EXPECT_EQ(client.Answer().body, expected);
    WriteWebFile("qzmirror/\xC3\xA9.txt", "utf-8");
  }
}

// A client that reads for a while and then stops: a throttled answer on a TLS-less connection
// (the chunk grows to its largest) and an unpaced one both go out by sendfile, so no byte of the
// file waits in memory beyond the inline bytes, and the answer waits for its client.
TEST_F(ResponseSenderSetTest, UnreadFileKeepsNoFileBytesInMemory) {
  FakeClock clock;
  clock.SetAdvanceOnWait(true);
  const ScopedClock installed(clock);
  WriteWebFile("qzmirror/huge.bin", "");
  fs::resize_file(WebRoot("qzmirror/huge.bin"), 100 * 1024 * 1024);
  for (const std::uint32_t rate : {1'000'000u, 0u}) {
    SCOPED_TRACE(rate);
    configuration_.ThrottleKBPS = rate;
    SenderHarness harness(configuration_);
    SenderClient client;
    harness.Senders().ServeFile(harness.Request(client, Get("/qzmirror/huge.bin")),
                                "/qzmirror/huge.bin", "utf-8");
    ThrottledResponseSender& sender = *harness.Senders().SendersForTest().front();
    auto& reader = dynamic_cast<AsyncHTTPFileReader&>(sender.ReaderForTest());
    std::size_t most = 0;
    for (int cycle = 0; cycle < 400; ++cycle) {
      if (cycle == (rate == 0 ? 5 : 200)) {
        harness.MakeDeaf(client);
      }
      harness.Cycle();
      most = std::max(most, reader.StagingBytesForTest());
    }
    EXPECT_GT(client.received.size(), 1u * 1024 * 1024);
    EXPECT_LT(client.received.size(), 100u * 1024 * 1024);
    EXPECT_EQ(most, AsyncHTTPFileReader::kInlineBytes);
    EXPECT_EQ(sender.IsUnpaced(), rate == 0);
    if (rate != 0) {
      EXPECT_EQ(sender.DataWriterForTest().Throttle().Chunk(), ThrottledDataWriter::kMaximumChunk);
    }
    EXPECT_EQ(harness.Senders().Count(), 1u);
  }
}

// The send buffer the system lets a program set for a socket (twice net.core.wmem_max), and the
// largest the kernel's own sizing gives (the last figure of net.ipv4.tcp_wmem).
struct SendBufferCeilings {
  long asked = 0;
  long sized = 0;
  // What a widened socket's buffer reads, given the size it had: the system's ceiling where it is
  // above the kernel's own sizing, else the buffer as it was (nothing is widened).
  int Widened(int had) const { return asked > sized ? static_cast<int>(asked) : had; }
};
SendBufferCeilings ReadSendBufferCeilings() {
  SendBufferCeilings ceilings;
  long least = 0;
  long first = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> ceilings.asked;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> least >> first >> ceilings.sized;
  ceilings.asked *= 2;
  return ceilings;
}

int SendBufferBytes(int socket) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  ::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, &length);
  return bytes;
}

// The only answer in progress whose file fills its socket gets the widest send buffer the system
// allows; an answer that never fills its socket, and streams that share the pump (whose sockets
// fill as well), keep the buffer they had.
TEST_F(ResponseSenderSetTest, OnlyALoneStreamThatFillsItsSocketWidensItsSendBuffer) {
  const SendBufferCeilings ceilings = ReadSendBufferCeilings();
  WriteWebFile("qzmirror/large.bin", "");
  fs::resize_file(WebRoot("qzmirror/large.bin"), 64 * 1024 * 1024);
  WriteWebFile("qzmirror/small.bin", Pattern(100 * 1024));
  const struct {
    const char* what;
    std::vector<std::string> files;  // one client each, at once
    bool widened;
  } cases[] = {
      {"a lone stream", {"large.bin"}, true},
      {"a lone small answer", {"small.bin"}, false},
      {"two streams", {"large.bin", "large.bin"}, false},
  };
  // Each server socket's first send buffer, smaller than any turn (the kernel doubles it): every
  // stream fills its socket, whose client reads nothing, at its first turn.
  const int small = 256 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SenderHarness harness(configuration_);
    std::vector<SenderClient> clients(c.files.size());
    std::vector<SharingPtr<HTTPRequestParameters>> requests;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string from = "127.0.0." + std::to_string(2 + i);
      requests.push_back(harness.Request(clients[i], Get("/qzmirror/" + c.files[i]), from.c_str()));
      ::setsockopt(requests.back()->Connection().Socket(), SOL_SOCKET, SO_SNDBUF, &small,
                   sizeof small);
      harness.MakeDeaf(clients[i]);
      harness.Senders().ServeFile(requests.back(), "/qzmirror/" + c.files[i], "utf-8");
    }
    for (int cycle = 0; cycle < 20; ++cycle) {
      harness.Cycle();
    }
    for (const SharingPtr<HTTPRequestParameters>& request : requests) {
      const int bytes = SendBufferBytes(request->Connection().Socket());
      EXPECT_EQ(bytes, c.widened ? ceilings.Widened(2 * small) : 2 * small);
    }
  }
}

// The widened buffer is the answer's, not the connection's: once the stream has ended on a kept
// connection, the socket may queue what it could before, so that connections kept between their
// answers hold no more than the kernel gave them.
TEST_F(ResponseSenderSetTest, AWidenedSendBufferIsGivenBackWhenItsStreamEnds) {
  const SendBufferCeilings ceilings = ReadSendBufferCeilings();
  WriteWebFile("qzmirror/stream.bin", "");
  fs::resize_file(WebRoot("qzmirror/stream.bin"), 8 * 1024 * 1024);
  const int small = 256 * 1024;
  SenderHarness harness(configuration_);
  SenderClient client;
  const SharingPtr<HTTPRequestParameters> request =
      harness.Request(client, Get("/qzmirror/stream.bin"));
  const int socket = request->Connection().Socket();
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  harness.MakeDeaf(client);
  harness.Senders().ServeFile(request, "/qzmirror/stream.bin", "utf-8");
  const int widened = ceilings.Widened(2 * small);
  // The stream fills its socket within its first turns (a deaf client takes nothing).
  for (int cycle = 0; cycle < 20; ++cycle) {
    harness.Cycle();
  }
  ASSERT_EQ(SendBufferBytes(socket), widened);
  harness.MakeHearing(client);
  ASSERT_TRUE(harness.CycleUntilIdle());
  harness.CycleUntil([&] { return HasWholeAnswer(client); }, 50);
  EXPECT_TRUE(HasWholeAnswer(client));
  EXPECT_FALSE(client.ended);
  ASSERT_TRUE(request->Connection().IsOpen());
  EXPECT_EQ(SendBufferBytes(socket), 2 * small);
}

// The server-wide rate is split among the answers in progress, a request's own rate among the
// answers of its group; the shares change as answers end.
TEST_F(ResponseSenderSetTest, SharesFollowTheAnswersInProgress) {
  configuration_.ThrottleKBPS = 100;
  SenderHarness harness(configuration_);
  SenderClient clients[4];
  const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 4; ++i) {
    harness.Senders().Send(harness.Request(clients[i], Get("/r"), addresses[i]),
                           MakeTextResponse(std::string(i == 0 ? 10 : 200'000, 'r')));
  }
  auto maximumRates = [&] {
    SocketSelectSet sets;
    harness.Senders().AddSockets(sets);
    std::vector<long> rates;
    for (const auto& sender : harness.Senders().SendersForTest()) {
      rates.push_back(std::lround(sender->DataWriterForTest().Policy().MaxRate() * 1e6));
    }
    return rates;
  };
  EXPECT_EQ(maximumRates(), (std::vector<long>{25'600, 25'600, 25'600, 25'600}));
  ASSERT_TRUE(harness.CycleUntil([&] { return harness.Senders().Count() == 3; }));
  EXPECT_EQ(maximumRates(), (std::vector<long>{34'133, 34'133, 34'133}));

  configuration_.ThrottleKBPS = 0;
  SenderHarness grouped(configuration_);
  SenderClient same[3];
  for (SenderClient& client : same) {
    grouped.Senders().Send(
        grouped.Request(client, Get("/g",
                                    "x-vyd-download-bytespersecond: 10000\r\n"
                                    "x-vyd-download-throttlegroup: IPAddress\r\n")),
        MakeTextResponse(std::string(200'000, 'g')));
  }
  ThrottleGroupCounts expected;
  expected[CopiedUString<UTF8>("127.0.0.2")] = 3;
  EXPECT_EQ(grouped.Senders().CountThrottleGroups(), expected);
  SocketSelectSet sets;
  grouped.Senders().AddSockets(sets);
  for (const auto& sender : grouped.Senders().SendersForTest()) {
    EXPECT_EQ(std::lround(sender->DataWriterForTest().Policy().MaxRate() * 1e6), 3'333);
  }
}

}  // namespace
