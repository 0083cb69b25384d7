// The roads through the tree of RelayTree.h (a fake root, P, C1 and C2, each the real VYDRelay
// under an account of its own; needs root): registration, report, site gather, download and
// mailbox, one test each over the suite's shared tree, and each relay stopping cleanly while the
// roads run, on a tree of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/Mailbox/MailboxRequest.h"
#include "Relay/Mailbox/MailboxResponse.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/Relay/MailboxTestSupport.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/SiteParent/FakeSiteParent.h"
#include "tests/integration/DownloadAnswers.h"
#include "tests/integration/RelayTree.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The site's URL as a query value.
std::string QueryValue(const std::string& text) {
  return URLEncodeText(UText<UTF8>(text), URLUnreservedChars()).Text().StdString();
}

// The lower-case hex SHA-1 of the bytes.
std::string SHA1Hex(const std::string& bytes) {
  return HashBytes(EVP_sha1(), UText<UTF8>(bytes)).ToHexStdString();
}

std::string DownloadBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 31 + i / 7);
  }
  return bytes;
}

// The folders a relay's gathers write: its gather state and its site copies.
std::vector<std::string> GatherFolders(const std::vector<const TreeRelay*>& relays) {
  std::vector<std::string> folders;
  for (const TreeRelay* relay : relays) {
    folders.push_back(relay->Path("server/Mirror Server/inbox"));
    folders.push_back(relay->Path("server/wwwrootvyd/qzmirror/qzsites"));
  }
  return folders;
}

// The folders a relay's downloads are written to.
std::vector<std::string> DownloadFolders(const std::vector<const TreeRelay*>& relays) {
  std::vector<std::string> folders;
  for (const TreeRelay* relay : relays) {
    folders.push_back(relay->Path("server/wwwrootvyd/qzmirror/downloads/sha1"));
  }
  return folders;
}

// How many lines of the relay's request logs end with the text ("{peer} {method} {URL}").
int RequestsLogged(const TreeRelay& relay, const std::string& text) {
  int count = 0;
  for (const auto& [name, content] : FilesIn(relay.Path("requests"))) {
    std::size_t start = 0;
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
      count += std::string_view(content).substr(start, end - start).ends_with(text) ? 1 : 0;
    }
  }
  return count;
}

// The folders a relay's mailbox gathers write.
std::vector<std::string> MailboxFolders(const std::vector<const TreeRelay*>& relays) {
  std::vector<std::string> folders;
  for (const TreeRelay* relay : relays) {
    folders.push_back(relay->Path("server/wwwrootvyd/mailbox"));
  }
  return folders;
}

// The tree of RelayTree.h with the root's services the roads use: P gathers sites from the root's
// site service, which signs their lists with the tree's site signer; the root serves one download
// and one mailbox. Each relay keeps its daily request log and gathers in steps of 100 ms.
// Start raises RelayTreeFailure. The first registration of an ordinary client is made once per
// tree (RegisterFirstClient), so that every road that needs it finds computer 5001 below C1.
class RoadsTree {
 public:
  RoadsTree() {
    tree.SetRootResponder([this](const FakeRequest& request) {
      if (std::optional<FakeReply> reply = AnswerMailboxes(request)) {
        return reply;
      }
      if (request.RequestLine() == "GET " + kOriginPath + " HTTP/1.1") {
        return std::optional<FakeReply>(FakeReply::Answer(200, "OK", originDownload));
      }
      return AnswerDownloads(request, mirror);
    });
    tree.ServeTLSAsRoot(sites.Server());
  }

  void Start() {
    tree.Start([this](TreeRelay& relay) {
      if (&relay == &tree.P()) {
        // The tree's hierarchy, which P's seed made, signs the root's sites and mailboxes.
        pki.emplace(DevelopmentPKI::LoadOrCreate(relay.Path("development-pki")));
        Set("VYDGather", "Comm", "ParentRelayURL", sites.GatherURL());
      }
      for (const char* delay : {"ActiveLoopDelayMilliseconds", "InactiveLoopDelayMilliseconds"}) {
        Set("VYDGather", "Mirror", delay, "100");
      }
      // Each relay's requests, a line each, in its daily request log.
      std::filesystem::create_directories(relay.Path("requests"));
      Set("VYDRelay", "HTTPServer", "HttpLogDirectoryPath", relay.Path("requests"));
    });
  }

  // The answer of C1 to the first registration of an ordinary client (a GET from
  // kTreeClientAddress), made on the first call, and the last request the root had got then.
  struct FirstRegistration {
    ClientAnswer answer;
    std::string lastAtRoot;
  };
  const FirstRegistration& RegisterFirstClient() {
    if (!firstRegistration) {
      FirstRegistration made;
      made.answer = ParseAnswer(ClientExchange(
          tree.C1(), GetRequest("/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=RegisterMe&"
                                "ClientVersion=9.7.3.12&Body=0")));
      const std::vector<FakeRequest> atRoot = tree.Root().Requests();
      if (!atRoot.empty()) {
        made.lastAtRoot = atRoot.back().RequestLine();
      }
      firstRegistration = made;
    }
    return *firstRegistration;
  }

  // The root's mailboxes: computer 5001's at version 1, one file and the signer's certificate
  // (3), signed by the tree's site signer. Answered only to a request whose version of it is
  // older; each answer that carries it is counted.
  static constexpr std::uint64_t kMailboxComputer = 5001;
  const std::string mailboxFile = "the mailbox's action for 5001";
  std::atomic<int> mailboxesServed{0};

  std::optional<FakeReply> AnswerMailboxes(const FakeRequest& request) {
    const std::string line = request.RequestLine();
    if (line == "GET " + MailboxFilePath() + " HTTP/1.1") {
      return FakeReply::Answer(200, "OK", mailboxFile);
    }
    if (line == "GET /mailbox/certificates/3.crt HTTP/1.1") {
      return FakeReply::Answer(200, "OK", CertificatePEM(pki->signer.certificate.Get()));
    }
    if (!line.starts_with("POST /mailbox-request ")) {
      return std::nullopt;
    }
    const std::string json = InflateWithZlib(request.body);
    ConstDataReader reader(json.data(), json.data() + json.size());
    const MailboxRequest asked = MailboxRequest::FromJSON(ParseJSON(reader));
    MailboxResponse response(kMailboxEpoch);
    for (const MailboxVersionItem& item : asked.mailboxVersions) {
      if (item.computerID == kMailboxComputer && ManyVersionIsNewer(ManyVersion{1}, item.version)) {
        response.files[1] = MailboxFile(1, mailboxFile);
        MailboxRecord mailbox = MailboxOf(kMailboxComputer, {1}, {1}, 3);
        mailbox.files.front().encryptedData = "\x01\x02";
        mailbox.signatureAlgorithm = NID_sha256;
        std::string listing;
        StringReceiver output(listing);
        MailboxDirList(output, kMailboxEpoch, mailbox, response.files);
        mailbox.signature = MailboxSignatureForTest(
            listing, "mailboxsite" + std::to_string(kMailboxComputer), kMailboxEpoch, pki->signer);
        response.mailboxes = {mailbox};
        ++mailboxesServed;
      }
    }
    std::string body;
    StringReceiver output(body);
    MailboxResponse::Write(output, response);
    return FakeReply::Answer(200, "OK", body);
  }
  std::string MailboxFilePath() const {
    const std::string hex =
        HashBytes(SHA1Digest(), UText<UTF8>(std::string_view(mailboxFile))).ToHexStdString();
    return "/mailbox/files/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
  }

  std::optional<DevelopmentPKI> pki;
  // The one download the root's mirror holds (300 KB), at its path.
  const std::string download = DownloadBytes(300'000);
  // A download the root's mirror lacks, served at its origin (the root, as any server might).
  static inline const std::string kOriginPath = "/files/origin.bin";
  const std::string originDownload = DownloadBytes(200'000).substr(1);
  const std::map<std::string, std::string> mirror{
      {"/qzmirror/downloads/sha1/" + SHA1Hex(download), download}};
  FakeSiteParent sites{[this](const std::string& document) {
    return SignedByForTest({{pki->signer, EVP_sha256()}}, {pki->registrar.certificate.Get()},
                           document);
  }};
  // Made before the relays start, and killed first.
  RelayTree tree;

 private:
  // One client setting of the relay being seeded.
  static void Set(const char* application, const char* module, const char* variable,
                  const std::string& value) {
    if (!WriteConfigurationString(kClientSettings, application, module, variable, value)) {
      throw RelayTreeFailure(std::string("cannot write the setting ") + variable);
    }
  }

  std::optional<FirstRegistration> firstRegistration;
};

// The roads through the tree, one test each. Their tree is the suite's: made and started once
// before the first road this process runs and killed after the last, so the roads take any order
// (each asks for what it needs of another, as the first registration). Without root each road is
// skipped; a tree that did not start fails each with why.
class RelayTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = std::make_unique<RoadsTree>();
    startFailure_.clear();
    if (!RelayTree::Unavailable()) {
      try {
        shared_->Start();
      } catch (const RelayTreeFailure& failure) {
        startFailure_ = failure.what();
      }
    }
  }
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    if (const std::optional<std::string> why = RelayTree::Unavailable()) {
      GTEST_SKIP() << *why;
    }
    ASSERT_TRUE(startFailure_.empty()) << startFailure_;
  }

  static inline std::unique_ptr<RoadsTree> shared_;
  static inline std::string startFailure_;

  RoadsTree& roads_ = *shared_;
  RelayTree& tree_ = roads_.tree;
  TreeRelay& p_ = tree_.P();
  TreeRelay& c1_ = tree_.C1();
  TreeRelay& c2_ = tree_.C2();
  FakeParentServer& root_ = tree_.Root();
};

// Registration: a client's registration at C1 reaches the root through P; the client gets the
// root's "Success" with C1's UDP port; C1 and P know it as a descendant, and after their commit
// tasks C1's list holds it and P's holds it below C1.
TEST_F(RelayTreeTest, AClientsRegistrationAtAChildReachesTheRootThroughTheParent) {
  const RoadsTree::FirstRegistration& first = roads_.RegisterFirstClient();
  const ClientAnswer& answer = first.answer;
  ASSERT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.Header("x-tarvok-clientregister-status"), "Success");
  const std::string udpPort = std::to_string(c1_.ownClient->Port());
  EXPECT_EQ(answer.body, "Success\r\n5001\r\n1\r\n" + udpPort);
  EXPECT_EQ(answer.Header("x-tarvok-itclient-computerid"), "5001,1," + udpPort + ",0");
  ASSERT_FALSE(first.lastAtRoot.empty());
  EXPECT_THAT(first.lastAtRoot,
              StartsWith("GET /cgi-bin/qzenterprise/clientregister.exe?RequestType=RegisterMe"));
  for (const TreeRelay* relay : {&c1_, &p_}) {
    const ClientAnswer descendant = AgentExchange(
        *relay,
        GetRequest(
            "/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=IsDescendant&ComputerID=5001"));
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
TEST_F(RelayTreeTest, AReportPostedToAChildReachesTheRootByteForByteAndNoFileRemains) {
  std::string report = "report from a client of C1\n";
  for (int i = 0; i < 256; ++i) {
    report += static_cast<char>(i);
  }
  const ClientAnswer posted = ParseAnswer(
      ClientExchange(c1_, PostRequest("/cgi-bin/qzenterprise/PostResults.exe", report)));
  EXPECT_EQ(posted.status, 200) << posted.head;
  std::map<std::string, int> reports;
  EXPECT_TRUE(tree_.WaitAtRoot([&] {
    reports = tree_.ReportsAtRoot();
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

// Site gather: a client's question at C1 makes C1 gather the site from P and P from the root;
// the client gets every file byte for byte from C1, and the root serves each file once (in the
// site's archive: no path twice).
TEST_F(RelayTreeTest, ASiteAskedForAtAChildIsGatheredDownTheTreeEachFileServedOnce) {
  FakeSiteVersion site;
  site.version = 47;
  site.files = {{"a.txt", "alpha 47\n"}, {"b.txt", std::string(5000, 'b')}};
  roads_.sites.ServeSite(site);
  const std::string question = "/cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather?url=" +
                               QueryValue(kDevelopmentGatherURL);
  ClientAnswer answer;
  EXPECT_TRUE(WaitForFolders(GatherFolders({&c1_, &p_}),
                             [&] {
                               answer = ParseAnswer(ClientExchange(c1_, GetRequest(question)));
                               return answer.Header("x-vyd-gather-mirror-status") == "1,47";
                             }))
      << answer.head << "\n"
      << tree_.Logs();
  // P holds the site it gathered for C1.
  EXPECT_EQ(AgentExchange(p_, GetRequest(question)).Header("x-vyd-gather-mirror-status"), "1,47");
  const std::string folder = answer.Header("x-vyd-http-local-addr");
  ASSERT_THAT(folder, StartsWith(c1_.BaseURL() + "/qzmirror/qzsites/enterprisemirror_"));
  for (const auto& [name, bytes] : site.files) {
    const ClientAnswer file =
        ParseAnswer(ClientExchange(c1_, GetRequest(folder.substr(c1_.BaseURL().size()) + name)));
    EXPECT_EQ(file.status, 200) << name;
    EXPECT_TRUE(file.body == bytes) << name;
  }
  std::map<std::string, int> served;
  for (const std::string& path : roads_.sites.RequestedPaths()) {
    if (path.starts_with("/site/")) {
      ++served[path];
    }
  }
  EXPECT_EQ(served["/site/__fullsite"], 1);
  for (const auto& [path, count] : served) {
    EXPECT_EQ(count, 1) << path;
  }
}

// Download: a client of C1 and one of C2 ask for one download; each child fetches it once from
// P, P once from the root, and every client gets it whole (SHA-1 checked).
TEST_F(RelayTreeTest, ADownloadAskedForAtBothChildrenIsFetchedOncePerRelayAndServedWhole) {
  const std::string sha1 = SHA1Hex(roads_.download);
  const std::string path = "/qzmirror/downloads/sha1/" + sha1;
  const DownloadRequestTarget target =
      DownloadRequestTarget::Dynamic(0, HashValueFromHex(UText<UTF8>(sha1), NID_sha1),
                                     roads_.download.size(), UText<UTF8>(root_.URL("/files/tree.bin")));
  std::string body;
  StringReceiver receiver(body);
  WriteDownloadRequestTargets({target}, receiver);
  for (const TreeRelay* child : {&c1_, &c2_}) {
    const ClientAnswer posted =
        ParseAnswer(ClientExchange(*child, PostRequest("/cgi-bin/DownloadRequest", body)));
    EXPECT_EQ(posted.status, 200) << child->name << ": " << posted.head;
  }
  // The clients ask for the file once their relay holds it, as the relay's ping tells them.
  const auto cached = [&](const TreeRelay& relay) {
    return std::filesystem::exists(
        relay.Path("server/wwwrootvyd/qzmirror/downloads/sha1/" + sha1));
  };
  EXPECT_TRUE(WaitForFolders(DownloadFolders({&c1_, &c2_}), [&] {
    return cached(c1_) && cached(c2_);
  })) << tree_.Logs();
  std::map<std::string, std::string> got;
  for (const TreeRelay* child : {&c1_, &c2_}) {
    const ClientAnswer answer = ParseAnswer(ClientExchange(*child, GetRequest(path)));
    EXPECT_EQ(answer.status, 200) << child->name;
    got[child->name] = answer.body;
  }
  for (const auto& [name, bytes] : got) {
    EXPECT_EQ(SHA1Hex(bytes), sha1) << name;
  }
  int fromRoot = 0;
  for (const FakeRequest& request : root_.Requests()) {
    fromRoot += request.RequestLine() == "GET " + path + " HTTP/1.1" ? 1 : 0;
    EXPECT_THAT(request.RequestLine(), Not(HasSubstr("/files/tree.bin")));
  }
  EXPECT_EQ(fromRoot, 1);
  for (const TreeRelay* child : {&c1_, &c2_}) {
    EXPECT_EQ(RequestsLogged(p_, child->address + " GET " + path), 1) << child->name;
  }
}

// Download from its origin: a client of C1 asks for a download the root's mirror lacks, and asks
// C1 for the file every half second until it has it. C1 asks P, P asks the root, which says it has
// it; so P fetches it from its origin, once, and C1 from P once P has it: C1's misses meanwhile
// fetch nothing (before, C1 fetched it from the origin too, beside P).
TEST_F(RelayTreeTest, ADownloadTheRootLacksIsFetchedFromItsOriginOnceDownTheTree) {
  const std::string sha1 = SHA1Hex(roads_.originDownload);
  const std::string path = "/qzmirror/downloads/sha1/" + sha1;
  const DownloadRequestTarget target = DownloadRequestTarget::Dynamic(
      0, HashValueFromHex(UText<UTF8>(sha1), NID_sha1), roads_.originDownload.size(),
      UText<UTF8>(root_.URL(RoadsTree::kOriginPath)));
  std::string body;
  StringReceiver receiver(body);
  WriteDownloadRequestTargets({target}, receiver);
  const ClientAnswer posted =
      ParseAnswer(ClientExchange(c1_, PostRequest("/cgi-bin/DownloadRequest", body)));
  EXPECT_EQ(posted.status, 200) << posted.head;
  ClientAnswer got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while ((got = ParseAnswer(ClientExchange(c1_, GetRequest(path)))).status != 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(got.status, 200) << tree_.Logs();
  EXPECT_EQ(SHA1Hex(got.body), sha1);
  int fromOrigin = 0;
  for (const FakeRequest& request : root_.Requests()) {
    fromOrigin += request.RequestLine() == "GET " + RoadsTree::kOriginPath + " HTTP/1.1" ? 1 : 0;
  }
  EXPECT_EQ(fromOrigin, 1);
  EXPECT_EQ(RequestsLogged(p_, c1_.address + " GET " + path), 1);
}

// Mailbox: the registered client's mailbox-site request at C1 (5001 is below C1) makes C1 ask P
// and P the root, which serves the mailbox, its file and its certificate once; then the request
// gets C1's signed listing of it.
TEST_F(RelayTreeTest, AMailboxAskedForAtAChildIsGatheredDownTheTreeAndServedSigned) {
  const ClientAnswer& registered = roads_.RegisterFirstClient().answer;
  ASSERT_THAT(registered.Header("x-tarvok-itclient-computerid"),
              StartsWith(std::to_string(RoadsTree::kMailboxComputer) + ","))
      << registered.head;
  const std::string question =
      "/cgi-bin/qzenterprise/VYDGatherMirror.exe/-vydgather?url=" +
      QueryValue("http://127.0.0.1:52311/cgi-bin/bfgather.exe/mailboxsite" +
                 std::to_string(RoadsTree::kMailboxComputer));
  ClientAnswer answer = ParseAnswer(ClientExchange(c1_, GetRequest(question)));
  EXPECT_EQ(answer.Header("x-vyd-gather-mirror-status"), "19");
  EXPECT_TRUE(WaitForFolders(MailboxFolders({&c1_, &p_}),
                             [&] {
                               answer = ParseAnswer(ClientExchange(c1_, GetRequest(question)));
                               return answer.Header("x-vyd-gather-mirror-status") == "1,0";
                             }))
      << answer.head << "\n"
      << tree_.Logs();
  EXPECT_THAT(answer.body, HasSubstr("Source-versions: 1\r\n"));
  // Signed by the root's site signer, as the root signed it.
  AcceptEveryChainPolicy policy(
      {roads_.pki->root.certificate.Get(), roads_.pki->registrar.certificate.Get()});
  EXPECT_EQ(OutcomeForTest(answer.body, policy), "accepted");
  EXPECT_EQ(roads_.mailboxesServed, 1);
  std::map<std::string, int> fetched;
  for (const FakeRequest& request : root_.Requests()) {
    ++fetched[request.RequestLine()];
  }
  EXPECT_EQ(fetched["GET " + roads_.MailboxFilePath() + " HTTP/1.1"], 1);
  EXPECT_EQ(fetched["GET /mailbox/certificates/3.crt HTTP/1.1"], 1);
}

// The stops end the relays: this test has a tree of its own, made and started before it.
class RelayTreeStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> why = RelayTree::Unavailable()) {
      GTEST_SKIP() << *why;
    }
    try {
      roads_.Start();
    } catch (const RelayTreeFailure& failure) {
      FAIL() << failure.what();
    }
  }

  RoadsTree roads_;
  RelayTree& tree_ = roads_.tree;
  TreeRelay& p_ = tree_.P();
  TreeRelay& c1_ = tree_.C1();
  TreeRelay& c2_ = tree_.C2();
};

// Stop: SIGTERM to each relay while clients post reports and register through the tree ends it
// as a console run succeeds (status 1), with "VYD Relay shutting down" as its last log line, no
// crash report and no process of its own left behind.
TEST_F(RelayTreeStopTest, EachRelayStopsCleanlyWhileTheRoadsRun) {
  std::atomic<bool> running{true};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (TreeRelay* relay : {&c1_, &c2_}) {
    clients.emplace_back([&, relay] {
      for (int n = 0; running; ++n) {
        const std::string request =
            n % 4 == 0 ? GetRequest(
                             "/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=RegisterMe&"
                             "ClientVersion=9.7.3.12&Body=0")
                       : PostRequest("/cgi-bin/qzenterprise/PostResults.exe",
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
  EXPECT_TRUE(tree_.WaitAtRoot([&] { return answered >= 20 && !tree_.ReportsAtRoot().empty(); }));
  for (TreeRelay* relay : {&c1_, &p_, &c2_}) {
    SCOPED_TRACE(relay->name);
    int status = 0;
    ASSERT_NO_THROW(status = tree_.Stop(*relay, SIGTERM));
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << relay->Output();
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
