#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/tests/RegistrationTestSupport.h"
#include "Relay/ReportUpload/tests/BatchReports.h"
#include "Relay/ReportUpload/tests/ReportUploadTestSupport.h"
#include "Relay/tests/OwnClientReceiver.h"
#include "Relay/tests/RelayProcess.h"
#include "Shared/Portable/Vantreel/HTTP/Server/tests/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The ordinary clients' account and their address (each relay runs under an account of its own,
// named in its TreeRelay; none has a passwd entry).
constexpr uid_t kClientAccount = 61020;
constexpr char kClientAddress[] = "127.0.0.20";

// One relay of the tree: the real VYDRelay in the console under its own account, on its own
// scratch root and address, its outgoing TCP connections leaving from that address.
struct TreeRelay {
  std::string name;
  std::string address;
  uid_t account = 0;
  std::uint64_t computerID = 0;
  std::uint16_t port = 0;
  std::string root;
  std::unique_ptr<OwnClientReceiver> ownClient;
  pid_t pid = 0;

  std::string BaseURL() const { return "http://" + address + ":" + std::to_string(port); }
  std::string Path(const std::string& relative) const { return root + "/" + relative; }
  std::string Log() const { return ReadFile(Path("logfile.txt")); }
  std::string Output() const { return ReadFile(Path("relay-output")); }
};

void Set(SettingStoreKind kind, const char* application, const char* module, const char* variable,
         const std::string& value) {
  ASSERT_TRUE(WriteConfigurationString(kind, application, module, variable, value))
      << application << " " << module << " " << variable;
}

// The environment of a relay: the test's, without what would steer it elsewhere (another root, a
// proxy, another preload), with its root, its temporary folder and its source address.
std::vector<std::string> RelayEnvironment(const TreeRelay& relay) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    std::string lower = name;
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (name != "VYD_ROOT" && name != "TMPDIR" && name != "LD_PRELOAD" &&
        name != "VYD_TEST_SOURCE_ADDRESS" && lower.find("proxy") == std::string::npos) {
      entries.push_back(text);
    }
  }
  entries.push_back("VYD_ROOT=" + relay.root);
  entries.push_back("TMPDIR=" + relay.Path("tmp"));
  entries.push_back(std::string("LD_PRELOAD=") + SOURCE_ADDRESS_PRELOAD);
  entries.push_back("VYD_TEST_SOURCE_ADDRESS=" + relay.address);
  return entries;
}

// One request from an ordinary client: a child process under kClientAccount connects from
// kClientAddress, sends the bytes and reads until the relay closes (a minute at most). Only
// async-signal-safe calls between fork and exit.
std::string ClientExchange(const TreeRelay& relay, const std::string& request) {
  const sockaddr_in from = IPv4SocketAddress(kClientAddress, 0);
  const sockaddr_in to = IPv4SocketAddress(relay.address.c_str(), relay.port);
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) {
    return std::string();
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    const timeval patience{60, 0};
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kClientAccount) != 0 ||
        ::setuid(kClientAccount) != 0 || client < 0 ||
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0 ||
        ::bind(client, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::_exit(2);
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t count =
          ::send(client, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) {
        ::_exit(2);
      }
      sent += static_cast<std::size_t>(count);
    }
    char buffer[4096];
    ssize_t count;
    while ((count = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
      if (::write(answer[1], buffer, static_cast<std::size_t>(count)) != count) {
        ::_exit(2);
      }
    }
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string bytes;
  char buffer[4096];
  ssize_t count;
  while (child > 0 && (count = ::read(answer[0], buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(answer[0]);
  int status = 0;
  if (child > 0) {
    ::waitpid(child, &status, 0);
  }
  return bytes;
}

// The head and body of an answer read to its end.
ClientAnswer ParseAnswer(const std::string& bytes) {
  ClientAnswer answer;
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  answer.head = bytes.substr(0, headEnd);
  if (headEnd == std::string::npos) {
    return answer;
  }
  answer.body = bytes.substr(headEnd + 4);
  const std::size_t space = answer.head.find(' ');
  answer.status = space == std::string::npos ? 0 : std::atoi(answer.head.c_str() + space + 1);
  answer.complete = true;
  return answer;
}

std::string Get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: relay\r\n" + fields + "Connection: close\r\n\r\n";
}

std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The same request from the test process (root): the relay's own agent, from 127.0.0.1.
ClientAnswer AgentExchange(const TreeRelay& relay, const std::string& request) {
  const HandleHolder socket = ConnectTo(relay.address.c_str(), relay.port, "127.0.0.1");
  ::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL);
  const timeval patience{60, 0};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string bytes;
  char buffer[4096];
  ssize_t count;
  while ((count = ::recv(socket.Get(), buffer, sizeof buffer, 0)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return ParseAnswer(bytes);
}

// Every report in a batch, the reports of batches inside it included.
void CollectReports(const std::string& batch, std::vector<std::string>& reports) {
  for (const std::string& report : ReportsInBatch(batch)) {
    if (report.starts_with(std::string("##SN001\0", 8))) {
      CollectReports(report, reports);
    } else {
      reports.push_back(report);
    }
  }
}

// Waits (a minute at most) until the condition holds, looked at first and after every change in
// any of the folders that exist now (a file created, written, moved or deleted): a relay's
// writes and removals wake it, never a timer.
bool WaitForFolders(const std::vector<std::string>& folders,
                    const std::function<bool()>& condition) {
  const HandleHolder watch(inotify_init1(IN_CLOEXEC));
  for (const std::string& folder : folders) {
    inotify_add_watch(
        watch.Get(), folder.c_str(),
        IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE);
  }
  const std::int64_t deadline = Clock::System().DeadlineAfter(kLongestRelayWait);
  for (;;) {
    if (condition()) {
      return true;
    }
    if (!Clock::System().WaitUntil(watch.Get(), deadline)) {
      return condition();
    }
    char events[4096];
    static_cast<void>(read(watch.Get(), events, sizeof events));
  }
}

// The tree: the fake root on 127.0.0.1 (answers registrations with the ComputerID the request
// names ("Body"), or new ones from 5001, and takes every report batch), P on 127.0.0.10 port X, C1
// on 127.0.0.11 and C2 on 127.0.0.12 sharing port Y, P reaching its children on Y. The test process
// is each relay's own agent; it registers the children with P on their agents' road before the
// roads begin. Needs root (each relay under its own account); skipped otherwise.
class RelayTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the relay tree runs each relay under an account of its own, which needs "
                      "root; run the suite as root (as CI does)";
    }
    // The relays' accounts pass through the binary's temporary folders to their roots.
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    std::filesystem::permissions(temporary, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(temporary.parent_path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    // The relays end before the test does; none leaves a process of its own behind.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    root_.SetResponder([this](const FakeRequest& request) { return AnswerAsRoot(request); });
    const std::uint16_t parentPort = FreePort();
    std::uint16_t childPort = FreePort();
    while (childPort == parentPort) {
      childPort = FreePort();
    }
    p_ = {"P", "127.0.0.10", 61010, 1010, parentPort, parentRoot_.Path(), nullptr, 0};
    c1_ = {"C1", "127.0.0.11", 61011, 1011, childPort, firstChildRoot_.Path(), nullptr, 0};
    c2_ = {"C2", "127.0.0.12", 61012, 1012, childPort, secondChildRoot_.Path(), nullptr, 0};
    Seed(p_, root_.URL(""), childPort);
    // One development hierarchy for the tree: the children get P's before they are seeded.
    for (TreeRelay* child : {&c1_, &c2_}) {
      std::filesystem::copy(p_.Path("development-pki"), child->Path("development-pki"),
                            std::filesystem::copy_options::recursive);
      Seed(*child, p_.BaseURL(), childPort);
    }
    for (TreeRelay* relay : Relays()) {
      ASSERT_NO_FATAL_FAILURE(Start(*relay));
    }
    for (TreeRelay* relay : Relays()) {
      ASSERT_NO_FATAL_FAILURE(AwaitListening(*relay));
    }
    for (TreeRelay* child : {&c1_, &c2_}) {
      ASSERT_NO_FATAL_FAILURE(RegisterOwnClient(*child));
    }
  }

  void TearDown() override {
    for (TreeRelay* relay : Relays()) {
      if (relay->pid > 0) {
        ::kill(relay->pid, SIGKILL);
        ::waitpid(relay->pid, nullptr, 0);
        relay->pid = 0;
      }
    }
  }

  std::vector<TreeRelay*> Relays() { return {&p_, &c1_, &c2_}; }

  // The relay's root written as `make run` seeds one, then its place in the tree (the port it
  // reaches child relays on: the children's), then handed to its account.
  static void Seed(TreeRelay& relay, const std::string& parent, std::uint16_t childPort) {
    const ScopedEnvironment root("VYD_ROOT", relay.root);
    Set(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions", "StoragePath", "server");
    Set(kMachineSettings, "DididaririRaderi", "GlobalOptions", "StoragePath", "client");
    Set(kMachineSettings, "Dazovevari Ruruvo", "Installer", "Hostname", relay.BaseURL());
    SeedDevelopmentMasthead();
    Set(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", std::to_string(relay.port));
    Set(kClientSettings, "VYDRelay", "HTTPServer", "BindAddressList", relay.address);
    Set(kUnderscoredClientSettings, "Relay", "Control", "Server1", parent);
    Set(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL",
        parent + "/cgi-bin/qzenterprise/clientregister.exe");
    Set(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "PingRequestPort",
        std::to_string(childPort));
    Set(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "RegistrationListWritePeriod", "1");
    Set(kClientSettings, "VYDRelay", "PostResults", "ParentRelayURL",
        parent + "/cgi-bin/qzenterprise/PostResults.exe");
    Set(kClientSettings, "VYDRelay", "PostResults", "ResultTimeLimit", "1");
    Set(kClientSettings, "VYDGather", "Comm", "ParentRelayURL",
        parent + "/cgi-bin/qzenterprise/VYDGatherMirror.exe");
    Set(kClientSettings, "VYDGather", "Mirror", "InactiveLoopDelayMilliseconds", "100");
    Set(kClientSettings, "VYDRelay", "UploadManager", "ParentRelayHost", parent);
    relay.ownClient = std::make_unique<OwnClientReceiver>(relay.computerID);
    std::filesystem::create_directories(relay.Path("tmp"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(relay.root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), relay.account, relay.account), 0) << entry.path();
    }
    ASSERT_EQ(::chown(relay.root.c_str(), relay.account, relay.account), 0);
  }

  // `setpriv` makes the relay's account its only identity, then runs `VYDRelay -d`; its output
  // goes to "relay-output" in its root.
  static void Start(TreeRelay& relay) {
    const std::string output = relay.Path("relay-output");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> arguments = {"setpriv",
                                          "--reuid=" + std::to_string(relay.account),
                                          "--regid=" + std::to_string(relay.account),
                                          "--clear-groups",
                                          VYDRELAY_EXECUTABLE,
                                          "-d"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = RelayEnvironment(relay);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const int spawned =
        posix_spawnp(&relay.pid, "setpriv", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "cannot run setpriv for " << relay.name;
  }

  // The relay listens once it tells its own client to register (a minute at most per datagram).
  static void AwaitListening(TreeRelay& relay) {
    for (int received = 0; received < 8; ++received) {
      const std::string datagram = relay.ownClient->Receive();
      if (OwnClientReceiver::IsRegisterDatagram(datagram)) {
        return;
      }
      if (datagram.empty()) {
        break;  // a minute without a word
      }
    }
    FAIL() << relay.name << " did not start listening: " << relay.Output();
  }

  // The child's agent registers the relay's own client at the child, which forwards it to P, and
  // P to the root: P then knows the child as a relay below it.
  void RegisterOwnClient(TreeRelay& child) {
    const ClientAnswer answer =
        AgentExchange(child, Get("/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=RegisterMe&"
                                 "ClientVersion=9.7.3.12&Body=" +
                                 std::to_string(child.computerID)));
    ASSERT_EQ(answer.Header("x-tarvok-clientregister-status"), "Success")
        << child.name << ": " << answer.head << "\n"
        << answer.body << "\n"
        << child.Log();
  }

  // The root: registrations get "Success" with the ComputerID the query names (a relay's own
  // client) or the next new one; report batches get 200 and status 1; anything else 404.
  std::optional<FakeReply> AnswerAsRoot(const FakeRequest& request) {
    const std::string line = request.RequestLine();
    if (line.find("/cgi-bin/qzenterprise/clientregister.exe?") != std::string::npos) {
      std::uint64_t id = 0;
      const std::size_t named = line.find("&Body=");
      if (named != std::string::npos) {
        id = std::strtoull(line.c_str() + named + 6, nullptr, 10);
      }
      if (id == 0) {
        id = nextComputerID_++;
      }
      const std::string text = std::to_string(id);
      return FakeReply::Answer(200, "OK", "Success\r\n" + text + "\r\n1\r\n52311\r\n",
                               {"x-tarvok-clientregister-status: Success",
                                "x-tarvok-itclient-computerid: " + text + ",1,52311,0"});
    }
    if (line.starts_with("POST /cgi-bin/qzenterprise/PostResults.exe")) {
      return FakeReply::Answer(200, "OK", "", {"x-tarvok-itclient-status: 1"});
    }
    return FakeReply::Answer(404, "Not Found");
  }

  // Every report the root got, with how often.
  std::map<std::string, int> ReportsAtRoot() const {
    std::map<std::string, int> counts;
    for (const FakeRequest& request : root_.Requests()) {
      if (request.RequestLine().starts_with("POST /cgi-bin/qzenterprise/PostResults.exe")) {
        std::vector<std::string> reports;
        CollectReports(request.body, reports);
        for (const std::string& report : reports) {
          ++counts[report];
        }
      }
    }
    return counts;
  }

  // The rows of the relay's registration database, "{ComputerID}|{ParentID}|{IPAddress}".
  static std::vector<std::string> RegistrationRows(const TreeRelay& relay) {
    const ScopedEnvironment root("VYD_ROOT", relay.root);
    const FileLocation database = ClientRegisterSettings().RegistrationDatabaseLocation();
    return QueryRows(
        database, "select ComputerID, ParentID, IPAddress from COMPUTER_REGISTRATIONS order by 1",
        3);
  }

  static std::string RegistrationFolder(const TreeRelay& relay) {
    const ScopedEnvironment root("VYD_ROOT", relay.root);
    return std::filesystem::path(
               ClientRegisterSettings().RegistrationDatabaseLocation().Text().StdString())
        .parent_path()
        .string();
  }

  static std::string BufferFolder(const TreeRelay& relay) {
    return relay.Path("server/ZolverData/BufferDir");
  }
  static std::vector<std::string> BufferFolders(const TreeRelay& relay) {
    const std::string buffer = BufferFolder(relay);
    return {buffer, buffer + "/ForwardingBufferDir", buffer + "/TemporaryDir"};
  }
  // Waits (two minutes at most) until the condition holds, looked at again on every request the
  // root gets.
  bool WaitAtRoot(const std::function<bool()>& condition) {
    const std::int64_t deadline = Clock::System().DeadlineAfter(2 * kLongestRelayWait);
    while (!condition()) {
      if (Clock::System().MonotonicMicroseconds() >= deadline) {
        return false;
      }
      root_.WaitForRequests(root_.Requests().size() + 1);
    }
    return true;
  }
  static bool HoldsNoReport(const TreeRelay& relay) {
    const std::string buffer = BufferFolder(relay);
    return FilesIn(buffer).empty() && FilesIn(buffer + "/ForwardingBufferDir").empty() &&
           FilesIn(buffer + "/TemporaryDir").empty();
  }

  std::atomic<std::uint64_t> nextComputerID_{5001};
  FakeParentServer root_{"127.0.0.1"};
  const ScratchDirectory parentRoot_;
  const ScratchDirectory firstChildRoot_;
  const ScratchDirectory secondChildRoot_;
  TreeRelay p_, c1_, c2_;
};

// The roads through the tree, one after the other on the same tree.
TEST_F(RelayTreeTest, TheRoadsThroughTheTree) {
  // Registration: a client's registration at C1 reaches the root through P; the client gets the
  // root's "Success" with C1's UDP port; C1 and P know it as a descendant, and after their commit
  // tasks C1's list holds it and P's holds it below C1.
  {
    SCOPED_TRACE("registration");
    const ClientAnswer answer = ParseAnswer(
        ClientExchange(c1_, Get("/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=RegisterMe&"
                                "ClientVersion=9.7.3.12&Body=0")));
    ASSERT_EQ(answer.status, 200) << answer.head;
    EXPECT_EQ(answer.Header("x-tarvok-clientregister-status"), "Success");
    const std::string udpPort = std::to_string(c1_.ownClient->Port());
    EXPECT_EQ(answer.body, "Success\r\n5001\r\n1\r\n" + udpPort);
    EXPECT_EQ(answer.Header("x-tarvok-itclient-computerid"), "5001,1," + udpPort + ",0");
    const std::vector<FakeRequest> atRoot = root_.Requests();
    ASSERT_FALSE(atRoot.empty());
    EXPECT_THAT(atRoot.back().RequestLine(),
                StartsWith("GET /cgi-bin/qzenterprise/clientregister.exe?RequestType=RegisterMe"));
    for (const TreeRelay* relay : {&c1_, &p_}) {
      const ClientAnswer descendant = AgentExchange(
          *relay,
          Get("/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=IsDescendant&ComputerID=5001"));
      EXPECT_EQ(descendant.Header("x-tarvok-itclient-isdescendant-result"), "true")
          << relay->name << ": " << descendant.body;
    }
    std::vector<std::string> rows;
    EXPECT_TRUE(WaitForFolders({RegistrationFolder(c1_)}, [&] {
      rows = RegistrationRows(c1_);
      return std::find(rows.begin(), rows.end(), "5001|1011|127.0.0.20") != rows.end();
    })) << ::testing::PrintToString(rows);
    EXPECT_TRUE(WaitForFolders({RegistrationFolder(p_)}, [&] {
      rows = RegistrationRows(p_);
      return std::any_of(rows.begin(), rows.end(),
                         [](const std::string& row) { return row.starts_with("5001|1011|"); });
    })) << ::testing::PrintToString(rows);
    EXPECT_THAT(RegistrationRows(p_), Contains(StartsWith("1011|1010|127.0.0.11")));
  }

  // Report: a plain report posted to C1 reaches the root byte for byte in P's batch, and once the
  // root took it no report file remains at C1 or P.
  {
    SCOPED_TRACE("report");
    std::string report = "report from a client of C1\n";
    for (int i = 0; i < 256; ++i) {
      report += static_cast<char>(i);
    }
    const ClientAnswer posted =
        ParseAnswer(ClientExchange(c1_, Post("/cgi-bin/qzenterprise/PostResults.exe", report)));
    EXPECT_EQ(posted.status, 200) << posted.head;
    std::map<std::string, int> reports;
    EXPECT_TRUE(WaitAtRoot([&] {
      reports = ReportsAtRoot();
      return reports.count(report) != 0;
    }));
    EXPECT_EQ(reports[report], 1);
    for (const FakeRequest& request : root_.Requests()) {
      if (request.RequestLine().starts_with("POST /cgi-bin/qzenterprise/PostResults.exe")) {
        EXPECT_THAT(request.body, StartsWith(std::string("##SN001\0", 8)));
      }
    }
    for (const TreeRelay* relay : {&c1_, &p_}) {
      EXPECT_TRUE(WaitForFolders(BufferFolders(*relay), [&] { return HoldsNoReport(*relay); }))
          << relay->name;
    }
  }
}

// Stop: SIGTERM to each relay while clients post reports and register through the tree ends it
// as a console run succeeds (status 1), with "VYD Relay shutting down" as its last log line, no
// crash report and no process of its own left behind.
TEST_F(RelayTreeTest, EachRelayStopsCleanlyWhileTheRoadsRun) {
  std::atomic<bool> running{true};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (TreeRelay* relay : {&c1_, &c2_}) {
    clients.emplace_back([&, relay] {
      for (int n = 0; running; ++n) {
        const std::string request =
            n % 4 == 0 ? Get("/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=RegisterMe&"
                             "ClientVersion=9.7.3.12&Body=0")
                       : Post("/cgi-bin/qzenterprise/PostResults.exe",
                              relay->name + " report " + std::to_string(n));
        const std::string answer = ClientExchange(*relay, request);
        if (answer.empty()) {
          return;  // the relay has stopped
        }
        if (answer.starts_with("HTTP/1.1 200 ")) {
          ++answered;
        }
      }
    });
  }
  // Let the roads carry traffic through every relay before the stops.
  EXPECT_TRUE(WaitAtRoot([&] { return answered >= 20 && !ReportsAtRoot().empty(); }));
  for (TreeRelay* relay : {&c1_, &p_, &c2_}) {
    SCOPED_TRACE(relay->name);
    ASSERT_EQ(::kill(relay->pid, SIGTERM), 0);
    const HandleHolder ended(static_cast<int>(::syscall(SYS_pidfd_open, relay->pid, 0)));
    const bool endedInTime =
        Clock::System().WaitUntil(ended.Get(), Clock::System().DeadlineAfter(kLongestRelayWait));
    EXPECT_TRUE(endedInTime);
    if (!endedInTime) {
      ::kill(relay->pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(relay->pid, &status, 0), relay->pid);
    relay->pid = 0;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << relay->Output();
    std::string log = relay->Log();
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) {
      log.pop_back();
    }
    EXPECT_THAT(log.substr(log.rfind('\n') + 1), HasSubstr("VYD Relay shutting down"));
    EXPECT_TRUE(FilesIn(relay->Path("CrashReports")).empty());
  }
  running = false;
  for (std::thread& client : clients) {
    client.join();
  }
  // Every process the relays started was theirs to end: none is left to this subreaper.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
