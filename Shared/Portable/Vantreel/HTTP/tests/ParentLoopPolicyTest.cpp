#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/ListeningEndpoints.h"
#include "Shared/Portable/Vantreel/HTTP/ParentLoopPolicy.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

IPAddress Address(const char* text) { return IPAddress(UText<UTF8>(text)); }

// This machine, as the tests see it: a LAN address, a link-local one, loopback.
std::vector<IPAddress> TestMachineAddresses() {
  return {Address("10.1.2.3"), Address("fe80::1%2"), Address("127.0.0.1"), Address("::1")};
}

// Which connections reach a server, by how it was bound. The relay tree's children share a port
// on two loopback addresses: each must still reach the other.
TEST(ListeningEndpointsTest, ConnectionsReachTheEndpointsTheyWouldReachOnTheWire) {
  const struct {
    const char* bound;
    const char* address;
    std::uint16_t port;
    bool reaches;
  } cases[] = {
      {"::", "127.0.0.1", 52311, true},
      {"::", "127.0.0.2", 52311, true},
      {"::", "::1", 52311, true},
      {"::", "::ffff:127.0.0.1", 52311, true},
      {"::", "0.0.0.0", 52311, true},
      {"::", "::", 52311, true},
      {"::", "10.1.2.3", 52311, true},
      {"::", "fe80::1", 52311, true},
      {"::", "10.1.2.4", 52311, false},
      {"::", "127.0.0.1", 52312, false},
      {"0.0.0.0", "127.0.0.1", 52311, true},
      {"0.0.0.0", "10.1.2.3", 52311, true},
      {"0.0.0.0", "::1", 52311, false},
      {"127.0.0.11", "127.0.0.11", 52311, true},
      {"127.0.0.11", "127.0.0.12", 52311, false},
      {"127.0.0.11", "127.0.0.1", 52311, false},
      {"127.0.0.11", "0.0.0.0", 52311, false},
      {"::ffff:127.0.0.11", "127.0.0.11", 52311, true},
      {"127.0.0.1", "0.0.0.0", 52311, true},
      {"10.1.2.3", "::ffff:10.1.2.3", 52311, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " reached at " + c.address + ":" + std::to_string(c.port));
    ListeningEndpoints endpoints(&TestMachineAddresses);
    EXPECT_FALSE(endpoints.Reaches(Address(c.address), c.port)) << "nothing listens yet";
    endpoints.Set({{Address(c.bound), 52311}});
    EXPECT_EQ(endpoints.Reaches(Address(c.address), c.port), c.reaches);
  }
}

// The names the tests' resolver knows, and how often it was asked.
std::map<std::string, std::vector<IPAddress>> resolvable;
int resolutions = 0;
std::vector<IPAddress> TestResolve(UText<UTF8> host) {
  ++resolutions;
  const auto found = resolvable.find(host.StdString());
  if (found != resolvable.end()) {
    return found->second;
  }
  const IPAddress literal = IPAddress::Parse(host);
  return literal.IsValid() ? std::vector<IPAddress>{literal} : std::vector<IPAddress>{};
}

// A relay listening on every address at port 52311 with the seeded defaults: no parent setting
// stored, so registrations would go to 127.0.0.1:52311, the relay itself.
struct ParentLoopPolicyTest : ::testing::Test {
  ParentLoopPolicyTest() {
    resolvable = {{"localhost", {Address("::1"), Address("127.0.0.1")}},
                  {"relay.test", {Address("10.1.2.3")}},
                  {"parent.test", {Address("10.9.9.9")}}};
    resolutions = 0;
    endpoints.Set({{Address("::"), 52311}});
  }
  static void SetParent(const ParentURLSetting& setting, const std::string& value) {
    ASSERT_TRUE(WriteConfigurationString(setting.kind, setting.application, setting.module,
                                         setting.variable, value));
  }
  // The refusal's text, or "sent" when the URL may be asked.
  std::string Judge(const std::string& url) {
    try {
      policy.CheckParentURL(UText<UTF8>(url));
      return "sent";
    } catch (const ParentURLNamesThisRelay& refusal) {
      return refusal.Message().StdString();
    }
  }

  ScratchDirectory scratch;
  LogManagerRecording log{kCriticalChannel};
  ListeningEndpoints endpoints{&TestMachineAddresses};
  ParentLoopPolicy policy{&endpoints, &TestResolve};
};

constexpr char kDefaultRefusal[] =
    "No parent relay is configured: _Dazovevari Ruruvo_ClientRegister_ParentRelayURL names this "
    "relay (http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe)";

// Every form of this relay's address that a parent setting can hold is refused with the setting's
// name; a parent elsewhere, the same machine at another port included, is asked.
TEST_F(ParentLoopPolicyTest, ParentURLsThatNameThisRelayAreRefusedByTheirSetting) {
  const struct {
    const char* setting;  // the registration parent's value, the default when null
    const char* url;
    std::string verdict;
  } cases[] = {
      {nullptr, "http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe?RequestType=x",
       kDefaultRefusal},
      {nullptr, "https://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe", kDefaultRefusal},
      {"http://LOCALHOST:52311/x", "http://localhost:52311/x?a=1",
       "No parent relay is configured: _Dazovevari Ruruvo_ClientRegister_ParentRelayURL names "
       "this relay (http://LOCALHOST:52311/x)"},
      {"http://user:secret@relay.test:52311/x", "http://relay.test:52311/x",
       "No parent relay is configured: _Dazovevari Ruruvo_ClientRegister_ParentRelayURL names "
       "this relay (http://relay.test:52311/x)"},
      {"http://[::1]:52311/x", "http://[::1]:52311/x",
       "No parent relay is configured: _Dazovevari Ruruvo_ClientRegister_ParentRelayURL names "
       "this relay (http://[::1]:52311/x)"},
      {"http://127.0.0.1:52312/x", "http://127.0.0.1:52312/x", "sent"},
      {"http://parent.test:52311/x", "http://parent.test:52311/x", "sent"},
      {"http://nowhere.test:52311/x", "http://nowhere.test:52311/x", "sent"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1/x", "sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.setting != nullptr) {
      SetParent(kRegistrationParentSetting, c.setting);
    }
    EXPECT_EQ(Judge(c.url), c.verdict);
  }
  // With a parent elsewhere, a URL of the relay's own that no parent setting names is no parent's
  // (a download's own URL): it goes.
  SetParent(kRegistrationParentSetting, "http://parent.test:52311/x");
  EXPECT_EQ(Judge("http://127.0.0.1:52311/Uploads/file"), "sent");
}

// A relay that listens on port 80 is named by a parent URL that names no port, and by a name of
// which any address, the first as the last, is one of the relay's.
TEST_F(ParentLoopPolicyTest, ADefaultPortAndEveryResolvedAddressAreJudged) {
  endpoints.Set({{Address("::"), 80}});
  resolvable["self-first.test"] = {Address("10.1.2.3"), Address("10.9.9.9")};
  resolvable["self-last.test"] = {Address("10.9.9.9"), Address("10.1.2.3")};
  const struct {
    const char* parent;
    bool refused;
  } cases[] = {
      {"http://relay.test/x", true},
      {"http://relay.test:80/x", true},
      {"https://relay.test/x", false},
      {"http://self-first.test/x", true},
      {"http://self-last.test/x", true},
      {"http://parent.test/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    SetParent(kRegistrationParentSetting, c.parent);
    const std::string verdict = Judge(c.parent);
    EXPECT_EQ(verdict != "sent", c.refused) << verdict;
  }
}

// Each road's refusal names its own setting, also where several settings name the relay at one
// host and port: the one whose path the request's begins with, else the first.
TEST_F(ParentLoopPolicyTest, EachRoadsSettingIsNamed) {
  const std::string self = "http://127.0.0.1:52311";
  SetParent(kRegistrationParentSetting, self + "/cgi-bin/qzenterprise/clientregister.exe");
  SetParent(kReportParentSetting, self + "/cgi-bin/qzenterprise/PostResults.exe");
  SetParent(kGatherParentSetting,
            "http://relay.test:52311/cgi-bin/qzenterprise/VYDGatherMirror.exe");
  SetParent(kParentServerSetting, "http://[::ffff:127.0.0.1]:52311");
  const std::string registration =
      "No parent relay is configured: _Dazovevari Ruruvo_ClientRegister_ParentRelayURL names this "
      "relay (http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe)";
  const struct {
    std::string url;
    std::string verdict;
  } cases[] = {
      {self + "/cgi-bin/qzenterprise/PostResults.exe",
       "No parent relay is configured: _VYDRelay_PostResults_ParentRelayURL names this relay "
       "(http://127.0.0.1:52311/cgi-bin/qzenterprise/PostResults.exe)"},
      {self + "/cgi-bin/qzenterprise/clientregister.exe?RequestType=RegisterMe", registration},
      {self + "/key-exchange", registration},
      {"http://relay.test:52311/cgi-bin/qzenterprise/VYDGatherMirror.exe?url=x",
       "No parent relay is configured: _VYDGather_Comm_ParentRelayURL names this relay "
       "(http://relay.test:52311/cgi-bin/qzenterprise/VYDGatherMirror.exe)"},
      {"http://[::ffff:127.0.0.1]:52311/DownloadRequest",
       "No parent relay is configured: __Relay_Control_Server1 names this relay "
       "(http://[::ffff:127.0.0.1]:52311)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Judge(c.url), c.verdict);
  }
}

// A host and port is decided once, and again only when the endpoints change; the line is logged
// once per value of the setting, and again after the setting named another parent.
TEST_F(ParentLoopPolicyTest, DecidesOncePerChangeAndLogsOncePerChange) {
  const std::string self = "http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Judge(self), kDefaultRefusal);
  }
  EXPECT_EQ(resolutions, 1);
  EXPECT_THAT(log.Messages(), ElementsAre(kDefaultRefusal));

  SetParent(kRegistrationParentSetting,
            "http://parent.test:52311/cgi-bin/qzenterprise/clientregister.exe");
  EXPECT_EQ(Judge("http://parent.test:52311/cgi-bin/qzenterprise/clientregister.exe"), "sent");
  SetParent(kRegistrationParentSetting, self);
  EXPECT_EQ(Judge(self), kDefaultRefusal);
  EXPECT_EQ(resolutions, 2);
  EXPECT_THAT(log.Messages(), ElementsAre(kDefaultRefusal, kDefaultRefusal));

  // A setting that flips between two values naming the relay says each once, not at each flip.
  const std::string other = "http://relay.test:52311/cgi-bin/qzenterprise/clientregister.exe";
  const std::string otherRefusal =
      "No parent relay is configured: _Dazovevari Ruruvo_ClientRegister_ParentRelayURL names this "
      "relay (" + other + ")";
  for (int i = 0; i < 3; ++i) {
    SetParent(kRegistrationParentSetting, other);
    EXPECT_EQ(Judge(other), otherRefusal);
    SetParent(kRegistrationParentSetting, self);
    EXPECT_EQ(Judge(self), kDefaultRefusal);
  }
  EXPECT_THAT(log.Messages(), ElementsAre(kDefaultRefusal, kDefaultRefusal, otherRefusal));
  EXPECT_EQ(resolutions, 3);

  // The server moved to another port: this one is no longer the relay's.
  endpoints.Set({{Address("::"), 52312}});
  EXPECT_EQ(Judge(self), "sent");
  EXPECT_EQ(resolutions, 4);
}

// Before the server listens nothing is the relay, and a policy without endpoints refuses nothing.
TEST_F(ParentLoopPolicyTest, NothingIsRefusedWithoutEndpoints) {
  ListeningEndpoints none(&TestMachineAddresses);
  ParentLoopPolicy beforeListening(&none, &TestResolve);
  EXPECT_NO_THROW(beforeListening.CheckParentURL(
      "http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe"));
  ParentLoopPolicy withoutEndpoints(nullptr, &TestResolve);
  EXPECT_NO_THROW(withoutEndpoints.CheckParentURL(
      "http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe"));
  EXPECT_THAT(log.Messages(), IsEmpty());
}

}  // namespace
