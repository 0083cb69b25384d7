/*
 * Checks how the relay decides on a request and hands it to its queues, with recording queues
 * standing in for the EDR threads so that nothing is dialled. A head is parsed into a request
 * record and submitted; the answer is 0 when a queue took it, 1 when the relay leaves it alone and
 * -1 when there is no room. Beside that answer the tests read what the queues hold, the live
 * tunnel count and the log lines. Thread count, slots and lists are set before the relay is made,
 * since the queues are built in its constructor. The last test puts a real server and a pump
 * thread in front, to show who owns the socket afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Relay/EDRRelay/EDRRelay.h"
#include "Relay/EDRRelay/UsageDB.h"
#include "tests/fakes/Relay/EDRServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestHeadParser.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"

namespace {

// What the queues of one relay did, in order, from any thread.
class Journal {
 public:
  void Note(const std::string& event) {
    const std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }
  // Answers a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Events() {
    const std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> events_;
};

// A queue that keeps what it is given, up to its slots, and notes its stop and its join (with
// whether the usage database was still open then). `fail` makes QueueRequest raise; `onTake` runs
// on the taking thread (the pump) for every request taken.
class RecordingQueue : public EDRRequestQueue {
 public:
  // The usage database and the journal are held by reference and used again in the destructor, so
  // both objects must outlive the queue.
  RecordingQueue(std::string name, std::uint32_t slots, UsageDB& usage, Journal& journal)
      : name_(std::move(name)), slots_(slots), usage_(usage), journal_(journal) {}
  // Stands for the join of a real thread. It runs while the relay is being destroyed, so the noted
  // word tells whether the relay let go of its queues before it closed the database.
  ~RecordingQueue() override {
    journal_.Note("join " + name_ + (usage_.IsOpen() ? " open" : " closed"));
  }

  // Answers 0 when the request was kept and -1 when the slots are full. The raise comes before
  // anything is stored, so a failing call leaves the kept requests as they were.
  int QueueRequest(const SharingPtr<HTTPRequestParameters>& request) override {
    if (fail) {
      throw std::runtime_error("queue broke");
    }
    const std::lock_guard<std::mutex> hold(lock_);
    if (taken_.size() >= slots_) {
      return -1;
    }
    taken_.push_back(request);
    // Runs with the lock held: a hook that called Taken, WaitForTaken or Drain on this queue would
    // deadlock. In return, a thread woken from WaitForTaken sees all that the hook did.
    if (onTake) {
      onTake(*request);
    }
    changed_.notify_all();
    return 0;
  }
  void RequestStop() noexcept override { journal_.Note("stop " + name_); }

  std::size_t Taken() {
    const std::lock_guard<std::mutex> hold(lock_);
    return taken_.size();
  }
  // Waits (10 s at most) until `count` requests were taken; answers the last.
  SharingPtr<HTTPRequestParameters> WaitForTaken(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate also covers requests taken before the wait began, and wake-ups without a new
    // one.
    changed_.wait_for(hold, std::chrono::seconds(10), [&] { return taken_.size() >= count; });
    // An empty pointer means the wait ran out. `count` must be at least 1, as the element read is
    // count - 1; when more were taken, it is still the count-th that is answered.
    return taken_.size() >= count ? taken_[count - 1] : SharingPtr<HTTPRequestParameters>();
  }
  // Frees the slots as a thread working off its queue would, but leaves the relay's live tunnel
  // count alone.
  void Drain() {
    const std::lock_guard<std::mutex> hold(lock_);
    taken_.clear();
  }

  // Read without the lock, so set it before another thread can submit; the same goes for setting
  // `onTake`.
  bool fail = false;
  std::function<void(HTTPRequestParameters&)> onTake;

 private:
  const std::string name_;
  const std::uint32_t slots_;
  UsageDB& usage_;
  Journal& journal_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<SharingPtr<HTTPRequestParameters>> taken_;
};

// The queues a relay made through the maker, in order.
struct MadeQueues {
  // Written by the queues' destructors, so this struct has to outlive the relay that owns them.
  Journal journal;
  std::vector<std::string> names;
  // Borrowed: the relay owns the queues, and these pointers dangle once it is destroyed.
  std::vector<RecordingQueue*> queues;
  // The relay's own counter, as passed to the maker. It stays null when no queue is made, and is
  // valid no longer than the relay.
  std::atomic<std::uint32_t>* liveTunnels = nullptr;

  // The maker captures `this`, so the struct must not move or go away while a relay may still call
  // it.
  EDRRequestQueueMaker Maker() {
    return [this](UText<UTF8> name, const HTTPServerConfiguration&, Event&, std::uint32_t slots,
                  UsageDB& usage, std::atomic<std::uint32_t>& live,
                  TunnelRefusalLog&) -> std::unique_ptr<EDRRequestQueue> {
      names.push_back(name.StdString());
      liveTunnels = &live;
      // The raw pointer is noted before ownership passes to the relay, as the test has no other
      // way to reach the queue afterwards.
      auto queue = std::make_unique<RecordingQueue>(name.StdString(), slots, usage, journal);
      queues.push_back(queue.get());
      return queue;
    };
  }
  // How many requests each queue holds.
  std::vector<std::size_t> Taken() const {
    // In the order the queues were made: {1, 0} is one request with the first queue and none with
    // the second.
    std::vector<std::size_t> taken;
    for (RecordingQueue* queue : queues) {
      taken.push_back(queue->Taken());
    }
    return taken;
  }
};

// The relay is a local of the test, not a member, so it is destroyed before the settings, the
// event and the queues' records it was made from.
class EDRRelayTest : public ::testing::Test {
 protected:
  EDRRelayTest() {
    settings.EDR.UsageDBPath = scratch.Location("Usage.db");
    settings.EDR.ConnectList = "a.example:22;x.b.example";
    settings.EDR.NumThreads = 2;
  }

  std::unique_ptr<EDRRelay> MakeRelay() { return MakeRelay(made); }
  std::unique_ptr<EDRRelay> MakeRelay(MadeQueues& queues) {
    return std::make_unique<EDRRelay>(settings, stop, registrations, queues.Maker());
  }
  // A request record of the head, from the client, on no socket (or on `connection`).
  SharingPtr<HTTPRequestParameters> Request(const std::string& head,
                                            const char* from = "127.0.0.1") {
    // `from` becomes the peer address that the client check judges, so a test can pose as any
    // client without a connection.
    return Parsed(head, AcceptedSocket(HandleHolder(), nullptr, IPAddress(from), settings));
  }
  SharingPtr<HTTPRequestParameters> Parsed(const std::string& head, AcceptedSocket connection) {
    // The connection moves into the record first, because the parser fills in that same record.
    SharingPtr<HTTPRequestParameters> record(new HTTPRequestParameters(std::move(connection)));
    HTTPRequestHeadParser parser(*record, settings.MaxRequestLineLength);
    // The head is fed in one piece, so it has to end with its blank line for the parser to finish.
    EXPECT_TRUE(parser.Feed(ConstByteRange(head.data(), head.data() + head.size()))) << head;
    return record;
  }
  // Target and Host are separate arguments because some cases need them to disagree.
  static std::string Connect(const std::string& target, const std::string& host) {
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  }
  // The lines of the hand-over.
  std::vector<std::string> HandOverLines() {
    // The colon in "EDR Relay: " matters: it leaves out the "EDR Relay enabled." line that
    // construction writes.
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      if (line.find("Host header") != std::string::npos ||
          line.find("EDRRelay::") != std::string::npos ||
          line.find("EDR Relay: ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  ScratchDirectory scratch;
  HTTPServerConfiguration settings{"VYDRelay"};
  Event stop;
  FakeRegistrationList registrations;
  MadeQueues made;
  ServerLog log;
};

// The two requests left alone at the start must not move the turn: the first one taken still goes
// to the first queue.
TEST_F(EDRRelayTest, ListedRequestsGoToTheThreadsInTurn) {
  const auto relay = MakeRelay();
  ASSERT_EQ(made.queues.size(), 2u);
  // The target is on the list, yet the answer is 1: the endpoint is looked up by the Host field,
  // which this head lacks.
  EXPECT_EQ(
      relay->SubmitRequestToEDR(Request("CONNECT a.example:22 HTTP/1.0\r\nAccept: */*\r\n\r\n")),
      1);
  // A Host without a port is looked up with port 80, as the expected lines show.
  EXPECT_EQ(relay->SubmitRequestToEDR(Request(Connect("x.example:80", "x.example"))), 1);
  EXPECT_EQ(HandOverLines(),
            (std::vector<std::string>{
                "debug: Host header not found.",
                "debug: EDRRelay::SubmitRequestToEDR: Host = x.example:80 Found = false.",
                "critical: EDR Relay: refused the tunnel of 127.0.0.1 to x.example:80: the "
                "endpoint is not on the connect list; add it to _VYDRelay_EDR_ConnectList if "
                "clients may reach it"}));
  EXPECT_EQ(made.Taken(), (std::vector<std::size_t>{0, 0}));

  // What the two queues hold after each of four submissions: first, second, first, second.
  const std::size_t expected[][2] = {{1, 0}, {1, 1}, {2, 1}, {2, 2}};
  for (const auto& counts : expected) {
    EXPECT_EQ(relay->SubmitRequestToEDR(Request(Connect("a.example:22", "a.example:22"))), 0);
    EXPECT_EQ(made.Taken(), (std::vector<std::size_t>{counts[0], counts[1]}));
  }
  // The recording queues never end a tunnel, so the count is simply the number of requests taken.
  EXPECT_EQ(relay->LiveTunnels(), 4u);
}

// A full queue refuses without handing the request to another thread, and the turn moves on.
TEST_F(EDRRelayTest, AFullQueueRefusesAndTheTurnMovesOn) {
  settings.EDR.NumQueueSlots = 1;
  const auto relay = MakeRelay();
  const std::string head = Connect("www.x.b.example:80", "www.x.b.example");
  EXPECT_EQ(relay->SubmitRequestToEDR(Request(head)), 0);
  EXPECT_EQ(relay->SubmitRequestToEDR(Request(head)), 0);
  // Both queues were full. Now the second has room, but the turn is at the first: the third
  // request gets -1 there, and the fourth goes to the second.
  made.queues[1]->Drain();
  EXPECT_EQ(relay->SubmitRequestToEDR(Request(head)), -1);
  EXPECT_EQ(made.Taken(), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(relay->SubmitRequestToEDR(Request(head)), 0);
  EXPECT_EQ(made.Taken(), (std::vector<std::size_t>{1, 1}));
  // Three were taken. The refused request leaves no count behind, and draining a queue does not
  // lower it.
  EXPECT_EQ(relay->LiveTunnels(), 3u);
}

// The raise must not reach the caller, who gets 1. The count has to be 0 again, or each failure
// would use up one of MaxConnections for good.
TEST_F(EDRRelayTest, AFailingQueueIsACriticalLine) {
  const auto relay = MakeRelay();
  made.queues[0]->fail = true;
  EXPECT_EQ(relay->SubmitRequestToEDR(Request(Connect("a.example:22", "a.example:22"))), 1);
  EXPECT_EQ(log.LinesWith("critical: EDR Relay: "),
            std::vector<std::string>{"critical: EDR Relay: queue broke"});
  EXPECT_EQ(relay->LiveTunnels(), 0u);
}

// Up to 32 threads, named in upper-case hexadecimal; stopped all, then joined in order while the
// usage database is still open.
TEST_F(EDRRelayTest, ThreadsAreNamedAndStoppedInOrder) {
  // One count a little above the limit and the largest value of the type: both must end at 32.
  for (const std::uint32_t count : {40u, 0xFFFF'FFFFu}) {
    SCOPED_TRACE(count);
    settings.EDR.NumThreads = count;
    // Declared before the relay, since the queues write to its journal as they are destroyed.
    MadeQueues these;
    auto relay = MakeRelay(these);
    ASSERT_EQ(these.names.size(), 32u);
    EXPECT_EQ(these.names[0], "EDRRelayThread00");
    EXPECT_EQ(these.names[10], "EDRRelayThread0A");
    EXPECT_EQ(these.names[31], "EDRRelayThread1F");
    relay.reset();
    // All stops come before the first join, so the threads can wind down together instead of one
    // after the other. "open" in the join notes means that a thread still finishing could write
    // its counts.
    std::vector<std::string> expected;
    for (const std::string& name : these.names) {
      expected.push_back("stop " + name);
    }
    for (const std::string& name : these.names) {
      expected.push_back("join " + name + " open");
    }
    EXPECT_EQ(these.journal.Events(), expected);
  }
}

// With no queue to take turns over, a listed request is answered 1, and the three requests add
// nothing to the two critical lines of construction.
TEST_F(EDRRelayTest, NoThreadTakesNothing) {
  settings.EDR.NumThreads = 0;
  const auto relay = MakeRelay();
  EXPECT_TRUE(made.names.empty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(relay->SubmitRequestToEDR(Request(Connect("a.example:22", "a.example:22"))), 1);
  }
  EXPECT_EQ(log.LinesWith("critical:"),
            (std::vector<std::string>{"critical: EDR Relay enabled.",
                                      "critical: EDR Relay: NumThreads is 0, no tunnel will be "
                                      "made"}));
}

// Each live tunnel holds two descriptors beyond the server's count.
TEST_F(EDRRelayTest, ConstructionRaisesTheOpenFileLimit) {
  // Lowers the soft limit first, so that a high limit in the surrounding environment cannot hide a
  // missing raise.
  const SoftOpenFileLimit lowered(1024);
  settings.EDR.MaxConnections = 100;
  const auto relay = MakeRelay();
  const rlimit limit = SoftOpenFileLimit::Current();
  // 1224 is 1024 plus two for each of the 100 connections. Where the hard limit is lower than
  // that, the soft limit can go no further than the hard one.
  EXPECT_EQ(limit.rlim_cur, std::min<rlim_t>(1224, limit.rlim_max));
}

// `expected` is the answer of SubmitRequestToEDR, and `from` the address the client appears to
// have.
struct WhoCase {
  const char* name;
  std::string head;
  const char* from;
  int expected;
  // The hand-over's refusal line; empty when none.
  std::string line;
};

// Only a CONNECT to the endpoint its Host names, from loopback, an allowed subnet or a current
// registration, is taken.
TEST_F(EDRRelayTest, OnlyAllowedClientsTunnelToTheirHost) {
  registrations.Put(1, "127.0.0.4");
  registrations.Put(2, "127.0.0.5", false);
  settings.EDR.AllowedClientSubnets = "127.0.0.0/30; not a subnet";
  const auto relay = MakeRelay();
  const std::string listed = Connect("a.example:22", "a.example:22");
  const WhoCase cases[] = {
      {"Loopback", listed, "127.0.0.1", 0, ""},
      {"IPv6Loopback", listed, "::1", 0, ""},
      {"Unregistered", listed, "127.0.0.9", 1, "debug: EDR Relay: client 127.0.0.9 may not tunnel"},
      {"RegisteredAndCurrent", listed, "127.0.0.4", 0, ""},
      {"RegistrationExpired", listed, "127.0.0.5", 1,
       "debug: EDR Relay: client 127.0.0.5 may not tunnel"},
      {"InAllowedSubnet", listed, "127.0.0.3", 0, ""},
      {"OtherTarget", Connect("other.example:22", "a.example:22"), "127.0.0.1", 1,
       "debug: EDR Relay: target other.example:22 does not match Host"},
      {"TargetOfAnotherPort", Connect("a.example:23", "a.example:22"), "127.0.0.1", 1,
       "debug: EDR Relay: target a.example:23 does not match Host"},
      {"Get", "GET / HTTP/1.1\r\nHost: a.example:22\r\n\r\n", "127.0.0.1", 1,
       "debug: EDR Relay: method GET is not CONNECT"},
  };
  for (const WhoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = HandOverLines().size();
    EXPECT_EQ(relay->SubmitRequestToEDR(Request(c.head, c.from)), c.expected);
    std::vector<std::string> lines = HandOverLines();
    // The log keeps growing through the table, so the lines of earlier cases are cut off the
    // front.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // Leaves out the lookup line and the critical refusal. The latter is written once for an
    // endpoint and kind, so whether it appears depends on the cases before: "Unregistered" brings
    // it, "RegistrationExpired" no longer does.
    std::erase_if(lines, [](const std::string& line) {
      return line.find("Found = true") != std::string::npos ||
             line.find("refused the tunnel of") != std::string::npos;
    });
    EXPECT_EQ(lines,
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  EXPECT_EQ(log.LinesWith("not a subnet").size(), 1u);

  // Set after the relay was made and still obeyed: this setting is read when a request comes, not
  // at construction.
  settings.EDR.AllowNonConnect = true;
  EXPECT_EQ(relay->SubmitRequestToEDR(Request("GET / HTTP/1.1\r\nHost: a.example:22\r\n\r\n")), 0);
}

// An endpoint that is not listed is said with a remedy that can open it: listing it where it
// may open; for a name of a local address, which listing never opens, the literal address to list
// and ask for instead; for the relay's own port, that nothing will.
TEST_F(EDRRelayTest, ARefusedEndpointIsToldOnlyARemedyThatCanOpenIt) {
  // Makes 52311 the relay's own port, which the cases below combine with local and other hosts.
  settings.PortNumber = 52311;
  const auto relay = MakeRelay();
  const std::string prefix = "critical: EDR Relay: refused the tunnel of 127.0.0.1 to ";
  // `literal` is address and port together, and appears twice: as what clients may reach and as
  // what to list.
  const auto onlyTheLiteral = [](const std::string& literal) {
    return ": the endpoint is not on the connect list, and listing it would not open it: a name "
           "never reaches a local address; if clients may reach " +
           literal + ", list " + literal +
           " as an exact entry of _VYDRelay_EDR_ConnectList and have them ask for it";
  };
  const std::string never =
      ": the endpoint is this relay's own port, to which the relay never tunnels; listing it "
      "would not open it";
  const std::string listIt =
      ": the endpoint is not on the connect list; add it to _VYDRelay_EDR_ConnectList if "
      "clients may reach it";
  const struct {
    const char* endpoint;
    std::string reason;
  } cases[] = {
      {"localhost:8080", onlyTheLiteral("127.0.0.1:8080")},
      {"LOCALHOST.:8080", onlyTheLiteral("127.0.0.1:8080")},
      {"db.localhost:8080", onlyTheLiteral("127.0.0.1:8080")},
      {"127.1:8080", onlyTheLiteral("127.0.0.1:8080")},
      {"0:8080", onlyTheLiteral("0.0.0.0:8080")},
      {"localhost:52311", never},
      {"127.0.0.1:52311", never},
      {"[::1]:52311", never},
      {"127.0.0.1:8080", listIt},
      {"[::1]:8080", listIt},
      {"relay.example:52311", listIt},
      {"192.0.2.7:8080", listIt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const std::size_t before = log.LinesWith("critical: ").size();
    EXPECT_EQ(relay->SubmitRequestToEDR(Request(Connect(c.endpoint, c.endpoint))), 1);
    std::vector<std::string> lines = log.LinesWith("critical: ");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // The log names the endpoint by its key on the connect list, not as the client wrote it, so
    // the expected line is built with KeyOf.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         prefix + ConnectList::KeyOf(UText<UTF8>(c.endpoint)) + c.reason}));
  }
}

// A CONNECT refused for its endpoint or its client is said on critical with the client and the
// endpoint, once for each endpoint and kind whoever asks again; a request that asks no tunnel is
// said nothing; past the endpoints remembered, one line stands for all the others.
TEST_F(EDRRelayTest, ARefusedTunnelIsSaidOnceForEachEndpointAndKind) {
  settings.EDR.AllowedClientSubnets = "127.0.0.0/30";
  const auto relay = MakeRelay();
  const std::string notListed =
      ": the endpoint is not on the connect list; add it to "
      "_VYDRelay_EDR_ConnectList if clients may reach it";
  const std::string notAllowed =
      ": the client may not tunnel (only 127.0.0.1, ::1, registered clients and the subnets of "
      "_VYDRelay_EDR_AllowedClientSubnets may); add its subnet to that setting if it may tunnel";
  // The order of the rows matters, as an empty `line` often rests on an earlier row having used up
  // the endpoint. The third row is both unlisted and from outside the /30, and is reported as
  // unlisted: the list is judged before the client.
  const struct {
    std::string head;
    const char* from;
    std::string line;
  } cases[] = {
      {Connect("x.example:80", "x.example"), "127.0.0.2",
       "critical: EDR Relay: refused the tunnel of 127.0.0.2 to x.example:80" + notListed},
      {Connect("x.example:80", "x.example"), "127.0.0.9", ""},
      {Connect("x.example:443", "x.example:443"), "127.0.0.9",
       "critical: EDR Relay: refused the tunnel of 127.0.0.9 to x.example:443" + notListed},
      {"GET / HTTP/1.1\r\nHost: y.example\r\n\r\n", "127.0.0.9", ""},
      {Connect("a.example:22", "a.example:22"), "10.0.0.9",
       "critical: EDR Relay: refused the tunnel of 10.0.0.9 to a.example:22" + notAllowed},
      {Connect("a.example:22", "a.example:22"), "10.0.0.8", ""},
      {"GET / HTTP/1.1\r\nHost: a.example:22\r\n\r\n", "10.0.0.7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head + " from " + c.from);
    const std::size_t before = log.LinesWith("critical: ").size();
    EXPECT_EQ(relay->SubmitRequestToEDR(Request(c.head, c.from)), 1);
    std::vector<std::string> lines = log.LinesWith("critical: ");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lines,
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // The table has already used three places. Taking kKept as the 256 of the message below, 253 of
  // these 266 hosts are still named and the other 13 share the single closing line.
  for (std::size_t i = 0; i < TunnelRefusalLog::kKept + 10; ++i) {
    const std::string host = "n" + std::to_string(i) + ".example:80";
    relay->SubmitRequestToEDR(Request(Connect(host, host), "127.0.0.2"));
  }
  EXPECT_EQ(log.LinesWith("refused the tunnel of").size(), TunnelRefusalLog::kKept);
  EXPECT_EQ(log.LinesWith("critical: EDR Relay: refused tunnels to more than 256 endpoints: the "
                          "others are not named")
                .size(),
            1u);
  EXPECT_EQ(made.Taken(), (std::vector<std::size_t>{0, 0}));
}

// TLS records cannot be tunnelled as plain bytes.
TEST_F(EDRRelayTest, ATLSConnectionIsNotTaken) {
  const auto relay = MakeRelay();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  // Keeps the other end open and silent, so that the read below finds no data rather than the end
  // of the stream.
  const HandleHolder peer(pair[1]);
  const AutoSSL_CTX context(SSL_CTX_new(TLS_server_method()));
  AcceptedSocket connection(HandleHolder(pair[0]), context.Get(), IPAddress("127.0.0.1"), settings);
  char buffer[16];
  MutableByteRange room(buffer, buffer + sizeof buffer);
  try {
    // The connection counts as TLS only after a first read has started the handshake; the
    // non-blocking socket keeps that read from hanging.
    connection.Read(room);
  } catch (const std::exception&) {
    // The handshake has begun; how it went does not matter here.
  }
  ASSERT_TRUE(connection.IsTLS());
  // The same head from the same address is taken on a plain connection, so TLS alone makes the
  // difference here.
  EXPECT_EQ(relay->SubmitRequestToEDR(
                Parsed(Connect("a.example:22", "a.example:22"), std::move(connection))),
            1);
  EXPECT_EQ(made.Taken(), (std::vector<std::size_t>{0, 0}));
}

// The limit is for the relay as a whole, not for a single queue: one tunnel with each of the two
// queues reaches it.
TEST_F(EDRRelayTest, MaxConnectionsBoundsTheLiveTunnels) {
  settings.EDR.MaxConnections = 2;
  const auto relay = MakeRelay();
  const std::string listed = Connect("a.example:22", "a.example:22");
  EXPECT_EQ(relay->SubmitRequestToEDR(Request(listed)), 0);
  EXPECT_EQ(relay->SubmitRequestToEDR(Request(listed)), 0);
  EXPECT_EQ(relay->SubmitRequestToEDR(Request(listed)), -1);
  EXPECT_EQ(log.LinesWith("MaxConnections"),
            std::vector<std::string>{"debug: EDR Relay: MaxConnections reached"});
  // A thread lowers the count when a tunnel ends.
  made.liveTunnels->fetch_sub(1);
  // Goes to the first queue, giving {2, 1}: a refusal at the limit leaves the turn where it was,
  // unlike one by a full queue.
  EXPECT_EQ(relay->SubmitRequestToEDR(Request(listed)), 0);
  EXPECT_EQ(made.Taken(), (std::vector<std::size_t>{2, 1}));
}

// A listed CONNECT leaves the server with its connection: the server neither answers, logs, counts,
// reads, shuts down nor closes it, and serves its other clients on; the queue's descriptor carries
// the tunnel both ways. An unlisted CONNECT is the router's as before.
TEST_F(EDRRelayTest, TheServerHandsOverTheConnection) {
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  std::filesystem::create_directories(scratch.Path("httplog"));
  settings.HttpLogDirectoryPath = scratch.Location("httplog");
  settings.ServeStaticFiles = false;
  // Port 0 lets the system choose a free one; the clients ask the server for it.
  settings.PortNumber = 0;
  settings.BindAddressList = "127.0.0.1";
  settings.EDR.ConnectList = "127.0.0.1:9";
  registrations.Put(1, "127.0.0.2");
  const auto relay = MakeRelay();
  HandleHolder tunnel;
  for (RecordingQueue* queue : made.queues) {
    // Takes the socket out of the record on the pump thread, inside the hand-over, and writes to
    // it at once: the client must receive this byte and no answer from the server.
    queue->onTake = [&tunnel](HTTPRequestParameters& request) {
      tunnel = request.Connection().ReleaseSocket();
      ASSERT_EQ(::send(tunnel.Get(), "X", 1, MSG_NOSIGNAL), 1);
    };
  }
  const PlugInRegistry registry;
  Event serverStop;
  EDRServer server(settings, registry, serverStop, *relay);
  std::thread pump([&server] { server.PumpSockets(); });
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // would end the whole process. Being declared last, this guard stops and joins the pump before
  // the server goes.
  struct Joined {
    Event& stop;
    std::thread& pump;
    ~Joined() {
      stop.Set();
      if (pump.joinable()) {
        pump.join();
      }
    }
  } joined{serverStop, pump};

  TestClient client(server.PortForTest(), "127.0.0.2");
  const std::string head = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
  client.Send(head + "hello");
  const SharingPtr<HTTPRequestParameters> taken = made.queues[0]->WaitForTaken(1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Method(), UText<UTF8>("CONNECT"));
  EXPECT_EQ(taken->URL(), UText<UTF8>("127.0.0.1:9"));
  // The head length leaves out "hello", which arrived behind it. Those bytes are kept as the body,
  // so the taker of the connection does not lose them.
  EXPECT_EQ(taken->HeadBytes(), head.size());
  EXPECT_EQ(UText<UTF8>(taken->Body()).StdString(), "hello");
  // The record no longer has a descriptor, so destroying it cannot close the tunnel.
  EXPECT_EQ(taken->Connection().Socket(), -1);

  char first = 0;
  ASSERT_EQ(::recv(client.Socket(), &first, 1, 0), 1);
  EXPECT_EQ(first, 'X');
  // What the client sends now reaches the queue's descriptor, not the server.
  ASSERT_TRUE(server.WaitForPasses(3));
  client.Send("more");
  char more[4] = {};
  ASSERT_TRUE(WaitReadable(tunnel.Get(), 10'000'000));
  EXPECT_EQ(::recv(tunnel.Get(), more, sizeof more, 0), 4);
  EXPECT_EQ(std::string(more, 4), "more");
  // Further passes give the server time to touch the connection if it still watched it; without
  // them the zero counts below would prove little.
  ASSERT_TRUE(server.WaitForPasses(3));
  const TestHTTPServer::Counts counts = server.Snapshot();
  EXPECT_EQ(counts.reading, 0u);
  EXPECT_EQ(counts.inUse, 0u);
  EXPECT_EQ(counts.senders, 0u);
  EXPECT_TRUE(client.HasNothingArrived());

  // Other clients are served on; an unlisted CONNECT is the router's 404.
  TestClient unlisted(server.PortForTest(), "127.0.0.2");
  unlisted.Send("CONNECT 127.0.0.1:10 HTTP/1.1\r\nHost: 127.0.0.1:10\r\n\r\n");
  // Same address, but port 10 is not on the list, so the relay answers 1 and the server goes on to
  // its router.
  EXPECT_EQ(unlisted.ReadAnswer().status, 404);
  EXPECT_TRUE(unlisted.IsClosedByServer());
  TestClient plain(server.PortForTest(), "127.0.0.3");
  plain.Send("GET /x HTTP/1.1\r\nHost: relay\r\n\r\n");
  EXPECT_EQ(plain.ReadAnswer().status, 501);

  // The descriptor is the queue's alone: open until it closes it, and then the client sees the end.
  EXPECT_NE(::fcntl(tunnel.Get(), F_GETFD), -1);
  EXPECT_TRUE(client.HasNothingArrived());
  // The client sees the end only when the last descriptor of the connection is closed, so this
  // also shows that the server kept no duplicate.
  tunnel.Reset();
  EXPECT_TRUE(client.IsClosedByServer());

  serverStop.Set();
  // Joined before the log files are read, so the pump no longer writes to them. The guard then
  // finds nothing left to join.
  pump.join();
  std::string logged;
  for (const auto& file : std::filesystem::directory_iterator(scratch.Path("httplog"))) {
    logged += ReadFile(file.path().string());
  }
  EXPECT_EQ(logged.find("CONNECT"), std::string::npos) << logged;
  // Shows that the log does record requests, without which the missing CONNECT above would mean
  // nothing.
  EXPECT_NE(logged.find("/x"), std::string::npos) << logged;
}

}  // namespace
