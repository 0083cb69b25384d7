#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/Relay/OwnClientReceiver.h"
#include "tests/fakes/ScratchDirectory.h"

// A tree of real relays on loopback for the suites and load drivers that walk its roads: a fake
// root (FakeParentServer on 127.0.0.1), the parent relay P on 127.0.0.10 port X, and the child
// relays C1 on 127.0.0.11 and C2 on 127.0.0.12 sharing port Y, P reaching its children on Y. Each
// relay is the real `VYDRelay -d` under an account of its own (no passwd entry, its scratch root
// handed to it), its outgoing TCP connections leaving from its own address (the source-address
// preload library), with client credentials as a key exchange leaves them (an ordinary computer's
// certificate naming its ComputerID, no "Server:"), which its server presents too, issued under
// the one development hierarchy of the tree. The children know P by its "https" URL, so every
// road between relays goes over TLS with verification on. The process that builds the tree is
// each relay's own agent; ordinary clients are forked children under kClientAccount on
// kClientAddress. Needs root (Unavailable says why not).
//
// Failures: Start and Stop raise RelayTreeFailure with what went wrong (a relay's output or log
// included), which a gtest fixture turns into a failure and a load driver prints. Waits have
// deadlines (a minute, or two at the root) and wake on a datagram, a root request or inotify.
// Threads: build, start and stop from one thread; the exchanges and waits from any.

class RelayTreeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ordinary clients' account and their address.
inline constexpr uid_t kTreeClientAccount = 61020;
inline constexpr char kTreeClientAddress[] = "127.0.0.20";
// How often each relay of the tree sends its report batch up ("ResultTimeLimit").
inline constexpr int kTreeResultTimeLimitSeconds = 1;

// One relay of the tree.
struct TreeRelay {
  std::string name;
  std::string address;
  uid_t account = 0;
  std::uint64_t computerID = 0;
  std::uint16_t port = 0;
  std::string root;
  // Its client certificate ("name=ComputerID:{computerID}") and key, which it also serves.
  CertificateAndKey credentials;
  std::unique_ptr<OwnClientReceiver> ownClient;
  pid_t pid = 0;

  std::string BaseURL() const { return "http://" + address + ":" + std::to_string(port); }
  // The URL its children know it by: every road to it goes over verified TLS.
  std::string ParentURL() const { return "https://" + address + ":" + std::to_string(port); }
  std::string Path(const std::string& relative) const { return root + "/" + relative; }
  std::string Log() const { return ReadFile(Path("logfile.txt")); }
  std::string Output() const { return ReadFile(Path("relay-output")); }
};

class RelayTree {
 public:
  // Writes further settings of a relay before it starts (VYD_ROOT names its root meanwhile).
  using RelaySettings = std::function<void(TreeRelay& relay)>;

  // Why the tree cannot run in this process, or none.
  static std::optional<std::string> Unavailable();

  // The root listens (answering registrations and report batches); no relay runs yet.
  RelayTree();
  // Kills the relays still running.
  ~RelayTree();
  RelayTree(const RelayTree&) = delete;
  RelayTree& operator=(const RelayTree&) = delete;

  // Seeds the three roots (`settings` last for each), starts the relays, waits until each listens
  // and registers the children's own clients with P on their agents' road.
  void Start(const RelaySettings& settings = {});

  // Ends the relay with the signal and answers its wait status (waitpid); RelayTreeFailure when it
  // has not ended within a minute (it is killed then).
  int Stop(TreeRelay& relay, int signal);

  TreeRelay& P() { return p_; }
  TreeRelay& C1() { return c1_; }
  TreeRelay& C2() { return c2_; }
  std::vector<TreeRelay*> Relays() { return {&p_, &c1_, &c2_}; }
  FakeParentServer& Root() { return root_; }

  // Serves TLS on another fake of the root's (a site or download service on 127.0.0.1) with the
  // root's certificate, which the relays verify: before the relays start when called before Start.
  // The server must outlive the tree's start.
  void ServeTLSAsRoot(FakeParentServer& server);

  // Answers root requests before the root's own answers (a site, a download, a mailbox); none
  // leaves the request to them. Set before Start.
  void SetRootResponder(FakeParentServer::Responder responder);

  // Waits (two minutes at most) until the condition holds, looked at again on every request the
  // root gets.
  bool WaitAtRoot(const std::function<bool()>& condition);
  // Every report the root got in report batches, with how often.
  std::map<std::string, int> ReportsAtRoot() const;
  // The relays' logs and outputs, for a failure's message.
  std::string Logs();

 private:
  void Seed(TreeRelay& relay, const ScratchDirectory& scratch, const std::string& parent,
            std::uint16_t childPort, const RelaySettings& settings);
  void IssueCredentials(TreeRelay& relay, const ScratchDirectory& scratch);
  void ServeRootTLS();
  void Launch(TreeRelay& relay);
  void AwaitListening(TreeRelay& relay);
  void RegisterOwnClient(TreeRelay& child);
  std::optional<FakeReply> AnswerAsRoot(const FakeRequest& request);

  std::atomic<std::uint64_t> nextComputerID_{5001};
  FakeParentServer::Responder extraResponder_;
  FakeParentServer root_{"127.0.0.1"};
  const ScratchDirectory parentRoot_;
  const ScratchDirectory firstChildRoot_;
  const ScratchDirectory secondChildRoot_;
  TreeRelay p_, c1_, c2_;
  CertificateAndKey rootCredentials_;
  AutoX509 registrar_;
  // The servers to serve TLS on once the root's certificate is made.
  std::vector<FakeParentServer*> pendingRootServers_;
  // The ComputerIDs the relays' certificates name, which the root gives their own clients.
  std::vector<std::uint64_t> certificateIDs_;
};

// One request from an ordinary client: a child process under `account` connects from `from` to the
// relay, sends the bytes and reads until the relay closes (a minute at most); empty when it could
// not connect.
std::string ClientExchange(const TreeRelay& relay, const std::string& request,
                           const char* from = kTreeClientAddress,
                           uid_t account = kTreeClientAccount);
// A tunnel from an ordinary client: sends the request (a CONNECT), reads the answer's head, sends
// the payload and reads as many bytes back (a minute at most for each read); answers every byte it
// read, head first; it ends early where the relay closes.
std::string ClientTunnel(const TreeRelay& relay, const std::string& request,
                         const std::string& payload, const char* from = kTreeClientAddress,
                         uid_t account = kTreeClientAccount);
// The same request from this process: the relay's own agent, from 127.0.0.1.
ClientAnswer AgentExchange(const TreeRelay& relay, const std::string& request);
// The head and body of an answer read to its end.
ClientAnswer ParseAnswer(const std::string& bytes);
// A GET and a POST that close the connection after the answer.
std::string GetRequest(const std::string& target, const std::string& fields = "");
std::string PostRequest(const std::string& target, const std::string& body);

// Writes a setting of a running relay as its agent would: on a thread of its own under the relay's
// file-system identity, so the hive stays the relay's to read and write. RelayTreeFailure when it
// cannot be written.
void WriteRelaySetting(const TreeRelay& relay, SettingStoreKind kind, const char* application,
                       const char* module, const char* variable, const std::string& value);

// Waits (a minute at most) until the condition holds, looked at first and after every change in
// any of the folders that exist now (a file created, written, moved or deleted).
bool WaitForFolders(const std::vector<std::string>& folders,
                    const std::function<bool()>& condition);

// The rows of the relay's registration database, "{ComputerID}|{ParentID}|{IPAddress}", and its
// folder.
std::vector<std::string> RegistrationRows(const TreeRelay& relay);
std::string RegistrationFolder(const TreeRelay& relay);
// The relay's report buffer folders, and whether they hold no report.
std::vector<std::string> BufferFolders(const TreeRelay& relay);
bool HoldsNoReport(const TreeRelay& relay);
// Every report in a batch as the root gets it, the reports of batches inside it included.
void CollectReports(const std::string& batch, std::vector<std::string>& reports);
