#include <gtest/gtest.h>

#include <string>

#include "Relay/ClientRegister/RegistrationRequest.h"

namespace {

std::string Forwarded(const RegistrationRequest& request) {
  return BuildForwardedRegistration(request).Text().StdString();
}

WakeOnLANAdapterInfo Adapter(const char* text) { return WakeOnLANAdapterInfo::Parse(text); }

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
  request.relayVersion = Version("0.0.0.1");
  EXPECT_NE(Forwarded(request).find("&RelayVersion=0.0.0.1"), std::string::npos);
}

TEST(RegistrationRequestTest, EntryTakesTheFirstAdapterAndNonEmptyTexts) {
  RegistrationRequest request;
  request.computerID = 100;
  request.parentID = 42;
  request.isRelay = true;
  request.requiresProxy = true;
  request.hardwareTypeFlag = true;
  request.clientVersion = Version("9.5");
  request.relayVersion = Version("9.6");
  request.sequenceNumber = 8;
  request.macList = "00-11-22-33-44-55";
  request.adapters = {Adapter("00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_1"),
                      Adapter("00-11-22-33-44-66_10.2.0.0/16_10.2.2.3_0")};
  const IPAddress peer(UText<UTF8>("10.1.2.3"));
  const RegistrationEntry entry = ToRegistrationEntry(request, peer, 1'700'000'000'000'000);
  EXPECT_EQ(entry.computerID, 100u);
  EXPECT_EQ(entry.parentID, 42u);
  EXPECT_TRUE(entry.isRelay);
  EXPECT_TRUE(entry.isProxyDevice);
  EXPECT_TRUE(entry.hardwareTypeFlag);
  EXPECT_EQ(entry.clientVersion, Version("9.5"));
  EXPECT_EQ(entry.relayVersion, Version("9.6"));
  EXPECT_EQ(entry.sequenceNumber, 8u);
  EXPECT_EQ(entry.ipAddress, peer);
  EXPECT_EQ(entry.registrationTime, 1'700'000'000'000'000);
  EXPECT_TRUE(entry.isWakeOnLANForwarder);
  ASSERT_TRUE(entry.subnet.has_value());
  EXPECT_EQ(IPSubnet::Format(*entry.subnet).Text(), "10.1.0.0/16");
  EXPECT_EQ(entry.macAddress, 0x001122334455u);
  ASSERT_TRUE(entry.macList.has_value());
  EXPECT_EQ(entry.macList->Text(), "00-11-22-33-44-55");
  EXPECT_FALSE(entry.hardwareInfo.has_value());

  SetAdapter(request, std::nullopt);
  EXPECT_FALSE(FirstAdapter(request).has_value());
  const RegistrationEntry plain = ToRegistrationEntry(request, peer, 0);
  EXPECT_FALSE(plain.isWakeOnLANForwarder);
  EXPECT_FALSE(plain.subnet.has_value());
  EXPECT_FALSE(plain.macAddress.has_value());

  SetAdapter(request, Adapter("00-11-22-33-44-77_10.3.0.0/16_10.3.2.3_0"));
  ASSERT_EQ(request.adapters.size(), 1u);
  EXPECT_EQ(FirstAdapter(request)->macAddress, 0x001122334477u);
}

}  // namespace
