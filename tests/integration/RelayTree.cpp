#include "tests/integration/RelayTree.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/Settings/SettingReads.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/Relay/BatchReports.h"
#include "tests/fakes/Relay/RegistrationTestSupport.h"
#include "tests/fakes/Relay/RelayProcess.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/Relay/TestKeyStorage.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/fakes/SourceAddress/PreloadEnvironment.h"

namespace {

void Set(SettingStoreKind kind, const char* application, const char* module, const char* variable,
         const std::string& value) {
  if (!WriteConfigurationString(kind, application, module, variable, value)) {
    throw RelayTreeFailure(std::string("cannot write the setting ") + application + " " + module +
                           " " + variable);
  }
}

// The environment of a relay: this process's, without what would steer it elsewhere (another
// root, a proxy, another preload), with its root, its temporary folder and its source address.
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
  AllowPreloadUnderSanitizer(entries);
  return entries;
}


std::string BufferFolder(const TreeRelay& relay) {
  return relay.Path("server/ZolverData/BufferDir");
}

}  // namespace

std::optional<std::string> RelayTree::Unavailable() {
  if (::geteuid() != 0) {
    return "the relay tree runs each relay under an account of its own, which needs root; run the "
           "suite as root (as CI does)";
  }
  return std::nullopt;
}

RelayTree::RelayTree() {
  root_.SetResponder([this](const FakeRequest& request) { return AnswerAsRoot(request); });
}

RelayTree::~RelayTree() {
  for (TreeRelay* relay : Relays()) {
    if (relay->pid > 0) {
      ::kill(relay->pid, SIGKILL);
      ::waitpid(relay->pid, nullptr, 0);
      relay->pid = 0;
    }
  }
}

void RelayTree::SetRootResponder(FakeParentServer::Responder responder) {
  extraResponder_ = std::move(responder);
}

void RelayTree::Start(const RelaySettings& settings) {
  if (const std::optional<std::string> why = Unavailable()) {
    throw RelayTreeFailure(*why);
  }
  // The relays' accounts pass through this process's temporary folders to their roots.
  const std::filesystem::path temporary = std::filesystem::temp_directory_path();
  std::filesystem::permissions(temporary, std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  std::filesystem::permissions(temporary.parent_path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  // The relays end before this process does; none leaves a process of its own behind.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    throw RelayTreeFailure("cannot become a child subreaper");
  }

  const std::uint16_t parentPort = FreePort();
  std::uint16_t childPort = FreePort();
  while (childPort == parentPort) {
    childPort = FreePort();
  }
  p_ = {"P", "127.0.0.10", 61010, 1010, parentPort, parentRoot_.Path(), {}, nullptr, 0};
  c1_ = {"C1", "127.0.0.11", 61011, 1011, childPort, firstChildRoot_.Path(), {}, nullptr, 0};
  c2_ = {"C2", "127.0.0.12", 61012, 1012, childPort, secondChildRoot_.Path(), {}, nullptr, 0};
  Seed(p_, parentRoot_, root_.URL(""), childPort, settings);
  ServeRootTLS();
  // One development hierarchy for the tree: the children get P's before they are seeded.
  for (auto [child, scratch] : {std::pair{&c1_, &firstChildRoot_}, {&c2_, &secondChildRoot_}}) {
    std::filesystem::copy(p_.Path("development-pki"), child->Path("development-pki"),
                          std::filesystem::copy_options::recursive);
    Seed(*child, *scratch, p_.ParentURL(), childPort, settings);
  }
  for (TreeRelay* relay : Relays()) {
    Launch(*relay);
  }
  for (TreeRelay* relay : Relays()) {
    AwaitListening(*relay);
  }
  for (TreeRelay* child : {&c1_, &c2_}) {
    RegisterOwnClient(*child);
  }
}

// The relay's root written as `make run` seeds one, then its place in the tree (the port it
// reaches child relays on: the children's), its credentials, the caller's settings, then handed to
// its account.
void RelayTree::Seed(TreeRelay& relay, const ScratchDirectory& scratch, const std::string& parent,
                     std::uint16_t childPort, const RelaySettings& settings) {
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
  Set(kClientSettings, "VYDRelay", "PostResults", "ResultTimeLimit",
      std::to_string(kTreeResultTimeLimitSeconds));
  Set(kClientSettings, "VYDGather", "Comm", "ParentRelayURL",
      parent + "/cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather");
  Set(kClientSettings, "VYDGather", "Mirror", "InactiveLoopDelayMilliseconds", "100");
  Set(kClientSettings, "VYDRelay", "UploadManager", "ParentRelayHost", parent);
  if (&relay != &p_) {
    // P's news comes from a loopback address whose socket is no local client account's: its
    // address is named as a sender.
    Set(kClientSettings, "VYDRelay", "Notify", "AllowedSenders", p_.address);
  }
  IssueCredentials(relay, scratch);
  // The administrator names the origin servers of the tree's downloads, on loopback.
  WriteFile(ChildFolder(MirrorConfigFolder(), "DownloadWhitelist.txt").Text().StdString(),
            "^http://127\\.0\\.0\\.1:[0-9]+/.*\n");
  Set(kClientSettings, "VYDRelay", "Log", "Verbose", "1");
  relay.ownClient = std::make_unique<OwnClientReceiver>(relay.computerID);
  if (settings) {
    settings(relay);
  }
  std::filesystem::create_directories(relay.Path("tmp"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(relay.root)) {
    if (::lchown(entry.path().c_str(), relay.account, relay.account) != 0) {
      throw RelayTreeFailure("cannot hand " + entry.path().string() + " to " + relay.name);
    }
  }
  if (::chown(relay.root.c_str(), relay.account, relay.account) != 0) {
    throw RelayTreeFailure("cannot hand " + relay.root + " to " + relay.name);
  }
}

// As a key exchange leaves them: an ordinary computer's certificate naming the relay's ComputerID
// (no "Server:", no host, no extended key usage), issued by the tree's registrar (so that the
// masthead's chains and every relay's trust anchors verify it), the registrar as its CA
// certificate and the key protected at rest. The relay's server presents them, and its children
// know it by the ComputerID they met there first; the same certificate and key are its own server
// certificate ("UseSSLFlag"), so no relay makes an RSA key of its own at start.
void RelayTree::IssueCredentials(TreeRelay& relay, const ScratchDirectory& scratch) {
  const DevelopmentPKI pki = DevelopmentPKI::LoadOrCreate(relay.Path("development-pki"));
  relay.credentials =
      TestComputerCertificate("Relay Tree " + relay.name, relay.computerID,
                              static_cast<std::int64_t>(relay.computerID), pki.registrar);
  const TestKeyStorage keys(scratch);
  keys.WriteCurrent(relay.credentials.certificate.Get(), pki.registrar.certificate.Get(),
                    relay.credentials.key.Get());
  Set(kClientSettings, "VYDRelay", "HTTPServer", "UseSSLFlag", "1");
  WriteFile(relay.Path("certfile.pem"), CertificatePEM(relay.credentials.certificate.Get()) +
                                            CertificatePEM(pki.registrar.certificate.Get()));
  WriteFile(relay.Path("private.key"), PrivateKeyPEM(relay.credentials.key.Get()));
  certificateIDs_.push_back(ParseUInt64(
      FindSubjectNameField(relay.credentials.certificate.Get(), kSubjectComputerIDPrefix).Text()));
}

// The relays reach their parents over TLS once they have credentials: the root serves a server
// certificate for 127.0.0.1 under the tree's hierarchy.
void RelayTree::ServeRootTLS() {
  const DevelopmentPKI pki = DevelopmentPKI::LoadOrCreate(p_.Path("development-pki"));
  rootCredentials_ = TestCertificateBuilder()
                         .Subject({{NID_commonName, "Relay Tree Root"},
                                   {NID_name, std::string(kSubjectServerPrefix) + "127.0.0.1"}})
                         .Serial(1000)
                         .IssuedBy(pki.registrar)
                         .Extension(NID_subject_alt_name, "IP:127.0.0.1")
                         .Extension(NID_ext_key_usage, "serverAuth")
                         .Build();
  registrar_ = AutoX509(X509_dup(pki.registrar.certificate.Get()));
  ServeTLSAsRoot(root_);
  for (FakeParentServer* server : pendingRootServers_) {
    ServeTLSAsRoot(*server);
  }
  pendingRootServers_.clear();
}

void RelayTree::ServeTLSAsRoot(FakeParentServer& server) {
  if (registrar_.Get() == nullptr) {
    pendingRootServers_.push_back(&server);
    return;
  }
  server.ServeTLS(rootCredentials_.certificate.Get(), rootCredentials_.key.Get(),
                  {registrar_.Get()});
}

// `setpriv` makes the relay's account its only identity, then runs `VYDRelay -d`; its output goes
// to "relay-output" in its root. A change of account clears the parent-death signal, so setpriv
// sets it again afterwards: a test killed from outside (a time-out) leaves no relay running.
void RelayTree::Launch(TreeRelay& relay) {
  const std::string output = relay.Path("relay-output");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> arguments = {"setpriv",
                                        "--reuid=" + std::to_string(relay.account),
                                        "--regid=" + std::to_string(relay.account),
                                        "--clear-groups",
                                        "--pdeathsig=SIGKILL",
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
  if (spawned != 0) {
    relay.pid = 0;
    throw RelayTreeFailure("cannot run setpriv for " + relay.name);
  }
}

// The relay listens once it tells its own client to register (a minute at most per datagram).
void RelayTree::AwaitListening(TreeRelay& relay) {
  for (int received = 0; received < 8; ++received) {
    const std::string datagram = relay.ownClient->Receive();
    if (OwnClientReceiver::IsRegisterDatagram(datagram)) {
      return;
    }
    if (datagram.empty()) {
      break;  // a minute without a word
    }
  }
  throw RelayTreeFailure(relay.name + " did not start listening: " + relay.Output() + "\n" +
                         relay.Log());
}

// The child's agent registers the relay's own client at the child, which forwards it to P, and P
// to the root: P then knows the child as a relay below it. The agent names the ComputerID its
// certificate carries, as an agent after its key exchange does.
void RelayTree::RegisterOwnClient(TreeRelay& child) {
  const ClientAnswer answer = AgentExchange(
      child, GetRequest("/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=RegisterMe&"
                        "ClientVersion=9.7.3.12&Body=" +
                        std::to_string(child.computerID)));
  if (answer.Header("x-tarvok-clientregister-status") != "Success" ||
      answer.Header("x-tarvok-itclient-computerid")
              .starts_with(std::to_string(child.computerID) + ",") == false) {
    throw RelayTreeFailure(child.name + "'s own client did not register: " + answer.head + "\n" +
                           answer.body + "\n" + Logs());
  }
}

// The root: the caller's responder first; then registrations get "Success" with the ComputerID of
// the relay certificate the query names (a relay's own client), or the next new one; report
// batches get 200 and status 1; anything else 404.
std::optional<FakeReply> RelayTree::AnswerAsRoot(const FakeRequest& request) {
  if (extraResponder_) {
    if (std::optional<FakeReply> reply = extraResponder_(request)) {
      return reply;
    }
  }
  const std::string line = request.RequestLine();
  if (line.find("/cgi-bin/qzenterprise/clientregister.exe?") != std::string::npos) {
    std::uint64_t id = 0;
    const std::size_t named = line.find("&Body=");
    if (named != std::string::npos) {
      id = std::strtoull(line.c_str() + named + 6, nullptr, 10);
    }
    if (std::find(certificateIDs_.begin(), certificateIDs_.end(), id) == certificateIDs_.end()) {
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

int RelayTree::Stop(TreeRelay& relay, int signal) {
  if (relay.pid <= 0) {
    throw RelayTreeFailure(relay.name + " does not run");
  }
  ::kill(relay.pid, signal);
  const HandleHolder ended(static_cast<int>(::syscall(SYS_pidfd_open, relay.pid, 0)));
  const bool endedInTime =
      Clock::System().WaitUntil(ended.Get(), Clock::System().DeadlineAfter(kLongestRelayWait));
  if (!endedInTime) {
    ::kill(relay.pid, SIGKILL);
  }
  int status = 0;
  const pid_t waited = ::waitpid(relay.pid, &status, 0);
  relay.pid = 0;
  if (!endedInTime || waited <= 0) {
    throw RelayTreeFailure(relay.name + " did not end within a minute of signal " +
                           std::to_string(signal));
  }
  return status;
}

bool RelayTree::WaitAtRoot(const std::function<bool()>& condition) {
  const std::int64_t deadline = Clock::System().DeadlineAfter(2 * kLongestRelayWait);
  while (!condition()) {
    if (Clock::System().MonotonicMicroseconds() >= deadline) {
      return false;
    }
    root_.WaitForRequests(root_.Requests().size() + 1);
  }
  return true;
}

std::map<std::string, int> RelayTree::ReportsAtRoot() const {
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

std::string RelayTree::Logs() {
  std::string logs;
  for (const TreeRelay* relay : Relays()) {
    logs += "--- " + relay->name + " output ---\n" + relay->Output() + "\n--- " + relay->name +
            " log ---\n" + relay->Log() + "\n";
  }
  return logs;
}

namespace {

bool SendAll(int socket, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

// Runs the dialogue in a child process under `account` on a connection from `from` to the relay
// (each read a minute at most): dialogue(socket, out) writes what it reads to `out` and answers
// whether it went through. Answers every byte written to `out`. Only async-signal-safe calls
// between fork and exit, the dialogue's included.
template <class Dialogue>
std::string RunClient(const TreeRelay& relay, const char* from, uid_t account,
                      const Dialogue& dialogue) {
  const sockaddr_in source = IPv4SocketAddress(from, 0);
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
    if (::setgroups(0, nullptr) != 0 || ::setgid(account) != 0 || ::setuid(account) != 0 ||
        client < 0 ||
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0 ||
        !LeaveSourcePortToConnect(client) ||
        ::bind(client, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        !dialogue(client, answer[1])) {
      ::_exit(2);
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

}  // namespace

std::string ClientExchange(const TreeRelay& relay, const std::string& request, const char* from,
                           uid_t account) {
  return RunClient(relay, from, account, [&request](int client, int out) {
    if (!SendAll(client, request)) {
      return false;
    }
    char buffer[4096];
    ssize_t count;
    while ((count = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
      if (::write(out, buffer, static_cast<std::size_t>(count)) != count) {
        return false;
      }
    }
    return true;
  });
}

std::string ClientTunnel(const TreeRelay& relay, const std::string& request,
                         const std::string& payload, const char* from, uid_t account) {
  return RunClient(relay, from, account, [&request, &payload](int client, int out) {
    if (!SendAll(client, request)) {
      return false;
    }
    // The head one byte at a time, so that nothing after it is taken for it.
    char last[4] = {};
    while (!(last[0] == '\r' && last[1] == '\n' && last[2] == '\r' && last[3] == '\n')) {
      char byte;
      if (::recv(client, &byte, 1, 0) != 1 || ::write(out, &byte, 1) != 1) {
        return false;
      }
      last[0] = last[1];
      last[1] = last[2];
      last[2] = last[3];
      last[3] = byte;
    }
    if (!SendAll(client, payload)) {
      return false;
    }
    char buffer[4096];
    for (std::size_t echoed = 0; echoed < payload.size();) {
      const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
      if (count <= 0 || ::write(out, buffer, static_cast<std::size_t>(count)) != count) {
        return false;
      }
      echoed += static_cast<std::size_t>(count);
    }
    return true;
  });
}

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

std::string GetRequest(const std::string& target, const std::string& fields) {
  return "GET " + target + " HTTP/1.1\r\nHost: relay\r\n" + fields + "Connection: close\r\n\r\n";
}

std::string PostRequest(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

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

void WriteRelaySetting(const TreeRelay& relay, SettingStoreKind kind, const char* application,
                       const char* module, const char* variable, const std::string& value) {
  const ScopedEnvironment root("VYD_ROOT", relay.root);
  bool written = false;
  // The file-system identity belongs to the calling thread alone; the thread ends with it.
  std::thread writer([&] {
    ::setfsgid(relay.account);
    ::setfsuid(relay.account);
    written = static_cast<uid_t>(::setfsuid(relay.account)) == relay.account &&
              WriteConfigurationString(kind, application, module, variable, value);
  });
  writer.join();
  if (!written) {
    throw RelayTreeFailure(std::string("cannot write the setting ") + application + " " + module +
                           " " + variable + " of " + relay.name);
  }
}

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

std::vector<std::string> RegistrationRows(const TreeRelay& relay) {
  const ScopedEnvironment root("VYD_ROOT", relay.root);
  const FileLocation database = ClientRegisterSettings().RegistrationDatabaseLocation();
  return QueryRows(
      database, "select ComputerID, ParentID, IPAddress from COMPUTER_REGISTRATIONS order by 1", 3);
}

std::string RegistrationFolder(const TreeRelay& relay) {
  const ScopedEnvironment root("VYD_ROOT", relay.root);
  return std::filesystem::path(
             ClientRegisterSettings().RegistrationDatabaseLocation().Text().StdString())
      .parent_path()
      .string();
}

std::vector<std::string> BufferFolders(const TreeRelay& relay) {
  const std::string buffer = BufferFolder(relay);
  return {buffer, buffer + "/ForwardingBufferDir", buffer + "/TemporaryDir"};
}

void CollectReports(const std::string& batch, std::vector<std::string>& reports) {
  for (const std::string& report : ReportsInBatch(batch)) {
    if (report.starts_with(std::string("##SN001\0", 8))) {
      CollectReports(report, reports);
    } else {
      reports.push_back(report);
    }
  }
}

bool HoldsNoReport(const TreeRelay& relay) {
  const std::string buffer = BufferFolder(relay);
  return FilesIn(buffer).empty() && FilesIn(buffer + "/ForwardingBufferDir").empty() &&
         FilesIn(buffer + "/TemporaryDir").empty();
}
