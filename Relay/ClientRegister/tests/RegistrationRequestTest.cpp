/*
 * Follows a client's registration through the relay: query and headers are parsed into a
 * RegistrationRequest, which is then either written out again as the query for the parent or
 * turned, with the peer's address and a time, into a RegistrationEntry. Parse and Forwarded wrap
 * the two text ends, so a test can check the record's fields, the forwarded text, or one query
 * against the other. The tests share no state; each builds its own request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "tests/fakes/Relay/RegistrationTestSupport.h"

namespace {

using ::testing::ElementsAre;

// The whole query as text, so that comparing it also catches a parameter that should have been
// left out.
std::string Forwarded(const RegistrationRequest& request) {
  return BuildForwardedRegistration(request).Text().StdString();
}

// The text is MAC, subnet, address and forwarder flag joined by "_", or for IPv6 the MAC, a "^",
// the address with its prefix length, and "_" with the flag.
WakeOnLANAdapterInfo Adapter(const char* text) { return WakeOnLANAdapterInfo::Parse(text); }

// Puts the "?" in front of whatever it is given, so even "" makes a URL with a query; a URL
// without one has to go to ParseRegistrationRequest directly. Query and header values are passed
// on still encoded.
RegistrationRequest Parse(const std::string& query,
                          const std::vector<std::pair<const char*, const char*>>& headers = {}) {
  HTTPHeaderMap map;
  for (const auto& [name, value] : headers) {
    map.Add(name, value);
  }
  return ParseRegistrationRequest("/cgi-bin/qzenterprise/ClientRegister.exe?" + query, map);
}

// Names ignoring case, numbers of digits only (0 for anything else or too large), the later of two
// values, adapters adding up, pairs parted by "&" or ";" and decoded.
TEST(RegistrationRequestTest, QueryAndHeadersFillTheRecord) {
  using Check = std::function<void(const RegistrationRequest&)>;
  // A case checks just the fields it is about. Its query doubles as the trace label, so a failure
  // inside a lambda can be told apart.
  const struct {
    const char* query;
    std::vector<std::pair<const char*, const char*>> headers;
    Check check;
  } kCases[] = {
      {"RequestType=invalidateandreregisterme&Body=77",
       {},
       [](const RegistrationRequest& r) {
         // The value of RequestType is matched ignoring case, like the names. The computer's ID
         // travels as Body.
         EXPECT_TRUE(r.invalidate);
         EXPECT_EQ(r.computerID, 77u);
       }},
      {"RequestType=RegisterMe",
       {},
       [](const RegistrationRequest& r) { EXPECT_FALSE(r.invalidate); }},
      {"isrelay=1", {}, [](const RegistrationRequest& r) { EXPECT_TRUE(r.isRelay); }},
      {"IsRelay=yes&RequiresProxy=2",
       {},
       [](const RegistrationRequest& r) {
         // "yes" is not a number and reads as 0, hence false; 2 is not 0, hence true.
         EXPECT_FALSE(r.isRelay);
         EXPECT_TRUE(r.requiresProxy);
       }},
      {"MinHops=-1&MaxHops=+3&MaxChildren=%205",
       {},
       [](const RegistrationRequest& r) {
         // A sign or the space decoded from "%20" spoils the whole value: "+3" gives 0, not 3.
         EXPECT_EQ(r.minHops, 0u);
         EXPECT_EQ(r.maxHops, 0u);
         EXPECT_EQ(r.maxChildren, 0u);
       }},
      {"MinHops=4&MaxHops=9&MaxChildren=5&MaxRelayChildren=2&SequenceNumber=4294967295",
       {},
       [](const RegistrationRequest& r) {
         EXPECT_EQ(r.minHops, 4u);
         EXPECT_EQ(r.maxHops, 9u);
         EXPECT_EQ(r.maxChildren, 5u);
         EXPECT_EQ(r.maxRelayChildren, 2u);
         // The largest value the field takes, 2^32 - 1; the next case goes one beyond it.
         EXPECT_EQ(r.sequenceNumber, 4'294'967'295u);
       }},
      {"ParentID=18446744073709551616&SequenceNumber=4294967296",
       {},
       [](const RegistrationRequest& r) {
         // 2^64 and 2^32, each one more than its field can hold, give 0 and are not cut down to
         // the maximum.
         EXPECT_EQ(r.parentID, 0u);
         EXPECT_EQ(r.sequenceNumber, 0u);
       }},
      {"ParentID=18446744073709551615",
       {},
       [](const RegistrationRequest& r) { EXPECT_EQ(r.parentID, 18'446'744'073'709'551'615u); }},
      {"ClientVersion=9.5.100000&RelayVersion=9.6&MinRelayVersion=9,1",
       {},
       [](const RegistrationRequest& r) {
         // One component that is too large voids the whole version: nothing of the 9.5 before it
         // survives. In "9,1" the comma parts components as a dot does.
         EXPECT_EQ(r.clientVersion.ToString().Text(), "0.0.0.0");
         EXPECT_EQ(r.relayVersion.ToString().Text(), "9.6");
         EXPECT_EQ(r.minRelayVersion.ToString().Text(), "9.1");
       }},
      {"SequenceNumber=4;Root=x",
       {},
       [](const RegistrationRequest& r) {
         EXPECT_EQ(r.sequenceNumber, 4u);
         EXPECT_EQ(r.root.Text(), "x");
       }},
      {"Root=http%3a%2f%2froot+x&Unknown=1&Body=5&body=6",
       {},
       [](const RegistrationRequest& r) {
         // "%3a" and "%2f" decode to ":" and "/", and "+" to a space. Body and body are one name,
         // so 6 replaces 5, and the unknown name is passed over.
         EXPECT_EQ(r.root.Text(), "http://root x");
         EXPECT_EQ(r.computerID, 6u);
       }},
      {"AdapterInfo=bad&AdapterIpv6=00-11-22-33-44-55%5e2001:db8::5/64_0",
       {},
       [](const RegistrationRequest& r) {
         // Stops the check here when the list is empty, since adapters[0] would then be out of
         // bounds. "bad" leaves no entry behind.
         ASSERT_EQ(r.adapters.size(), 1u);
         EXPECT_EQ(WakeOnLANAdapterInfo::Format(r.adapters[0]).Text(),
                   "00-11-22-33-44-55^2001:db8::5/64_0");
       }},
      {"adapterinfo=00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_1&ADAPTERIPV6=00-11-22-33-44-66^"
       "fe80::1%253/64_0",
       {},
       [](const RegistrationRequest& r) {
         // Both parameter names feed one list, in the order of the query.
         ASSERT_EQ(r.adapters.size(), 2u);
         EXPECT_EQ(r.adapters[0].macAddress, 0x001122334455u);
         // Decoding turns "%253" into "%3", and what follows the "%" is the zone.
         EXPECT_EQ(r.adapters[1].address.Zone(), "3");
       }},
      {"Body=1",
       {{"x-tarvok-itclient-register-hardware-type", "1"},
        {"X-Tarvok-ITClient-Register-Hardware-Info", "cpu%3Dx86"},
        {"x-tarvok-itclient-register-mac-list", "00-11-22-33-44-55;00-11-22-33-44-66"},
        {"x-tarvok-itclient-register-signature", "c2lnbmF0dXJl%2b=="},
        {"x-tarvok-itclient-deployment-serial-number", "4294967295"}},
       [](const RegistrationRequest& r) {
         EXPECT_TRUE(r.hardwareTypeFlag);
         EXPECT_EQ(r.hardwareInfo.Text(), "cpu=x86");
         EXPECT_EQ(r.macList.Text(), "00-11-22-33-44-55;00-11-22-33-44-66");
         // The signature keeps its "%2b" as sent, while the hardware info above is
         // percent-decoded: "cpu%3Dx86" becomes "cpu=x86".
         EXPECT_EQ(r.registrationSignature.Text(), "c2lnbmF0dXJl%2b==");
         EXPECT_EQ(r.deploymentSerialNumber, 4'294'967'295u);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    c.check(Parse(c.query, c.headers));
  }
  // This flag is the exact text "1", stricter than the query's flags, where RequiresProxy=2 is
  // true.
  for (const char* type : {"11", "01", "true", ""}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(
        Parse("Body=1", {{"x-tarvok-itclient-register-hardware-type", type}}).hardwareTypeFlag);
  }
  // The digits-only rule of the query's numbers holds for this header as well: "12a" gives 0, not
  // 12.
  for (const char* serial : {"12a", "4294967296", "-1", ""}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(Parse("Body=1", {{"x-tarvok-itclient-deployment-serial-number", serial}})
                  .deploymentSerialNumber,
              0u);
  }
}

TEST(RegistrationRequestTest, AMalformedAdapterIsSkippedWithADebugLine) {
  LogCapture log{kDebugChannel};
  // The bad adapter comes first, so the good one is kept only if parsing goes on after it.
  const RegistrationRequest request =
      Parse("AdapterInfo=bad&AdapterInfo=00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_1");
  EXPECT_EQ(request.adapters.size(), 1u);
  EXPECT_THAT(log.Lines(), ElementsAre("debug: Invalid wake-on-LAN adapter info: bad"));
}

TEST(RegistrationRequestTest, AURLWithoutQueryIsRefused) {
  EXPECT_THROW(
      ParseRegistrationRequest("/cgi-bin/qzenterprise/ClientRegister.exe", HTTPHeaderMap()),
      NoQueryError);
  // An empty query is a query: every field keeps its default.
  EXPECT_EQ(Forwarded(Parse("")),
            "RequestType=RegisterMe60&ClientVersion=0.0.0.0&Body=0&SequenceNumber=0");
}

// Whatever type the client asked with, the parent is asked to register the computer.
TEST(RegistrationRequestTest, AParsedRequestIsForwardedAsARegistration) {
  // RegisterMe goes out as RegisterMe60. The type is written from the invalidate flag, not copied
  // from the client's text.
  EXPECT_EQ(Forwarded(Parse("RequestType=RegisterMe")),
            "RequestType=RegisterMe60&ClientVersion=0.0.0.0&Body=0&SequenceNumber=0");
  // MinHops and Root are parsed but stay at the relay, and RelayVersion=0 is dropped as a zero
  // version.
  EXPECT_EQ(Forwarded(Parse("RequestType=InvalidateAndReRegisterMe&MinHops=3&Root=r&IsRelay=1&"
                            "RelayVersion=0&AdapterInfo=00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_1")),
            "RequestType=InvalidateAndReRegisterMe&ClientVersion=0.0.0.0&Body=0&SequenceNumber=0&"
            "IsRelay=1&AdapterInfo=00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_1");
}

// What the relay sends its parent, byte for byte: the fixed four first, the rest only when set, in
// their order; "^" percent-encoded, "/", ":", "-", "." and "_" as they are.
TEST(RegistrationRequestTest, ForwardedQueryIsExactlyWhatTheParentExpects) {
  EXPECT_EQ(Forwarded(RegistrationRequest()),
            "RequestType=RegisterMe60&ClientVersion=0.0.0.0&Body=0&SequenceNumber=0");

  RegistrationRequest request;
  request.invalidate = true;
  request.clientVersion = Version("9.5");
  request.computerID = 77;
  request.sequenceNumber = 3;
  request.requiresProxy = true;
  request.parentID = 42;
  request.maxChildren = 5;
  request.maxRelayChildren = 2;
  request.isRelay = true;
  request.relayVersion = Version("9.6.1.0");
  // Each adapter becomes a pair of its own, in list order, and the IPv6 one also goes out under
  // the name AdapterInfo.
  request.adapters = {Adapter("00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_1"),
                      Adapter("00-11-22-33-44-66^2001:db8::5/64_0")};
  // Kept at the relay: never forwarded.
  request.minHops = 4;
  request.maxHops = 9;
  request.minRelayVersion = Version("9.0");
  request.root = "http://root:52311/";
  EXPECT_EQ(Forwarded(request),
            "RequestType=InvalidateAndReRegisterMe&ClientVersion=9.5&Body=77&SequenceNumber=3&"
            "RequiresProxy=1&ParentID=42&MaxChildren=5&MaxRelayChildren=2&IsRelay=1&"
            "RelayVersion=9.6.1.0&AdapterInfo=00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_1&"
            "AdapterInfo=00-11-22-33-44-66%5e2001:db8::5/64_0");
}

// The query writer passes a "%" as the start of an escape; the one before a zone is no escape, and
// "%12" would reach the parent as the byte 0x12.
TEST(RegistrationRequestTest, TheZoneOfAForwardedAdapterIsEscaped) {
  RegistrationRequest request;
  // The zone is 12, so the "%" before it must leave as "%25": the parent decodes "%2512" back to
  // "%12".
  request.adapters = {Adapter("00-11-22-33-44-55^fe80::1%12/64_0")};
  EXPECT_EQ(Forwarded(request),
            "RequestType=RegisterMe60&ClientVersion=0.0.0.0&Body=0&SequenceNumber=0&"
            "AdapterInfo=00-11-22-33-44-55%5efe80::1%2512/64_0");
}

// A relay version that is zero over its own components is not sent, however it was written.
TEST(RegistrationRequestTest, ZeroRelayVersionIsNotForwarded) {
  for (const char* zero : {"0", "0.0", "0.0.0.0", "", "bad"}) {
    SCOPED_TRACE(zero);
    RegistrationRequest request;
    request.relayVersion = Version(zero);
    EXPECT_EQ(Forwarded(request).find("RelayVersion"), std::string::npos);
  }
  RegistrationRequest request;
  // A single component other than 0, even the last, is enough for the version to be sent.
  request.relayVersion = Version("0.0.0.1");
  EXPECT_NE(Forwarded(request).find("&RelayVersion=0.0.0.1"), std::string::npos);
}

TEST(RegistrationRequestTest, EntryTakesTheFirstAdapter) {
  RegistrationRequest request;
  request.computerID = 100;
  request.parentID = 42;
  request.isRelay = true;
  request.requiresProxy = true;
  request.clientVersion = Version("9.5");
  request.relayVersion = Version("9.6");
  // The two adapters differ in MAC, subnet and flag, so an entry filled from the second would fail
  // each of the adapter checks below.
  request.adapters = {Adapter("00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_1"),
                      Adapter("00-11-22-33-44-66_10.2.0.0/16_10.2.2.3_0")};
  const IPAddress peer(UText<UTF8>("10.1.2.3"));
  // The time is in microseconds: 1,700,000,000 s times 1,000,000. The entry's address is the peer
  // passed in here.
  const RegistrationEntry entry = ToRegistrationEntry(request, peer, 1'700'000'000'000'000);
  EXPECT_EQ(entry.computerID, 100u);
  EXPECT_EQ(entry.parentID, 42u);
  EXPECT_TRUE(entry.isRelay);
  // Filled from the request's requiresProxy.
  EXPECT_TRUE(entry.isProxyDevice);
  EXPECT_EQ(entry.clientVersion, Version("9.5"));
  EXPECT_EQ(entry.relayVersion, Version("9.6"));
  EXPECT_EQ(entry.ipAddress, peer);
  EXPECT_EQ(entry.registrationTime, 1'700'000'000'000'000);
  EXPECT_TRUE(entry.isWakeOnLANForwarder);
  ASSERT_TRUE(entry.subnet.has_value());
  EXPECT_EQ(IPSubnet::Format(*entry.subnet).Text(), "10.1.0.0/16");
  EXPECT_EQ(entry.macAddress, 0x001122334455u);

  // Setting no adapter empties the list, both entries included. The entry then has no subnet and
  // no MAC at all, rather than zero values.
  SetAdapter(request, std::nullopt);
  EXPECT_FALSE(FirstAdapter(request).has_value());
  const RegistrationEntry plain = ToRegistrationEntry(request, peer, 0);
  EXPECT_FALSE(plain.isWakeOnLANForwarder);
  EXPECT_FALSE(plain.subnet.has_value());
  EXPECT_FALSE(plain.macAddress.has_value());

  // Setting an adapter replaces the list's content, leaving that one as its first.
  SetAdapter(request, Adapter("00-11-22-33-44-77_10.3.0.0/16_10.3.2.3_0"));
  ASSERT_EQ(request.adapters.size(), 1u);
  EXPECT_EQ(FirstAdapter(request)->macAddress, 0x001122334477u);
}

}  // namespace
