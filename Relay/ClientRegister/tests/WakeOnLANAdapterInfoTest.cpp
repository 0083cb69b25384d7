#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/ClientRegister/Errors.h"
#include "Relay/ClientRegister/WakeOnLANAdapterInfo.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

std::string Formatted(const std::string& text) {
  return WakeOnLANAdapterInfo::Format(WakeOnLANAdapterInfo::Parse(text)).Text().StdString();
}

std::string Text(const IPAddress& address) {
  return IPAddress::Format(address, false, IPAddress::kCompressedForm, 0, true).Text().StdString();
}

std::string Text(const IPSubnet& subnet) {
  return IPSubnet::Format(subnet, false, IPAddress::kCompressedForm, 0, true).Text().StdString();
}

// The failure that parsing the text raises, by name.
std::string FailureOf(const std::string& text) {
  try {
    WakeOnLANAdapterInfo::Parse(text);
  } catch (const NotAWakeOnLANAdapterInfo&) {
    return "NotAWakeOnLANAdapterInfo";
  } catch (const NotAMACAddress&) {
    return "NotAMACAddress";
  } catch (const NotANumeral&) {
    return "NotANumeral";
  } catch (const NotAnIPSubnet&) {
    return "NotAnIPSubnet";
  } catch (const SubnetPrefixLengthTooLarge&) {
    return "SubnetPrefixLengthTooLarge";
  } catch (const NotAnIPAddress&) {
    return "NotAnIPAddress";
  }
  return "none";
}

constexpr char kMAC[] = "00-11-22-33-44-55";

// Every form the relay reads it writes back unchanged, so the parent sees what the client sent.
TEST(WakeOnLANAdapterInfoTest, ParsedAdaptersFormatBackUnchanged) {
  for (const std::string text : {
           "00-11-22-33-44-55_192.168.1.0/24_192.168.1.20_1",
           "0a-bb-cc-dd-ee-ff_10.0.0.0/8_10.1.2.3_0",
           "00-11-22-33-44-55^2001:db8::5/64_0",
           "00-11-22-33-44-55^fe80::1%3/64_0",
           // The longest "^" text: a full address, a ten-byte zone and /128.
           "00-11-22-33-44-55^ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%abcdefghij/128_1",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Formatted(text), text);
  }
  // Upper-case MAC digits are read and written in lower case.
  EXPECT_EQ(Formatted("0A-BB-CC-DD-EE-FF_10.0.0.0/8_10.1.2.3_0"),
            "0a-bb-cc-dd-ee-ff_10.0.0.0/8_10.1.2.3_0");
}

TEST(WakeOnLANAdapterInfoTest, PartsOfBothForms) {
  const WakeOnLANAdapterInfo v4 =
      WakeOnLANAdapterInfo::Parse("00-11-22-33-44-55_192.168.1.0/24_192.168.1.20_1");
  EXPECT_EQ(v4.macAddress, 0x001122334455u);
  EXPECT_EQ(Text(v4.subnet), "192.168.1.0/24");
  EXPECT_EQ(Text(v4.address), "192.168.1.20");
  EXPECT_TRUE(v4.isForwarder);

  // The "^" form's subnet is its address cut to the prefix; the written address stays whole.
  const WakeOnLANAdapterInfo v6 = WakeOnLANAdapterInfo::Parse("00-11-22-33-44-55^2001:db8::5/64_0");
  EXPECT_EQ(Text(v6.address), "2001:db8::5");
  EXPECT_EQ(Text(v6.subnet), "2001:db8::/64");
  EXPECT_FALSE(v6.isForwarder);

  // An "_" text may carry IPv6 texts when it fits in 54 characters.
  const std::string underscoreV6 = std::string(kMAC) + "_2001:db8::/64_2001:db8:0:0:0:0:0:5_1";
  ASSERT_EQ(underscoreV6.size(), 54u);
  EXPECT_EQ(Text(WakeOnLANAdapterInfo::Parse(underscoreV6).address), "2001:db8::5");
  // Its address field ends at the next "_" only, so a zone may hold "/" (found by fuzzing; such an
  // adapter is written in the "^" form, where it cannot be read back).
  const WakeOnLANAdapterInfo zoned =
      WakeOnLANAdapterInfo::Parse("00-31-22-33-45-55_1.168.1.0/4_1e80::1%3/64_0");
  EXPECT_EQ(zoned.address.Zone(), "3/64");
  EXPECT_EQ(Text(zoned.subnet), "0.0.0.0/0");
}

// Host bits in an IPv4 subnet leave the default subnet and keep the rest of the adapter.
TEST(WakeOnLANAdapterInfoTest, HostBitsInAnIPv4SubnetLeaveTheDefaultSubnet) {
  const WakeOnLANAdapterInfo adapter =
      WakeOnLANAdapterInfo::Parse("00-11-22-33-44-55_192.168.1.20/24_192.168.1.20_1");
  EXPECT_EQ(Text(adapter.subnet), "0.0.0.0/0");
  EXPECT_EQ(Text(adapter.address), "192.168.1.20");
  EXPECT_TRUE(adapter.isForwarder);
}

TEST(WakeOnLANAdapterInfoTest, MalformedTextsAreRefusedWithTheirFailure) {
  const std::string mac = kMAC;
  // 55 characters whose parts would all parse: refused for its length alone.
  const std::string longUnderscore = mac + "_2001:db8::/64_2001:0db8:0:0:0:0:0:5_1";
  ASSERT_EQ(longUnderscore.size(), 55u);
  const std::string longCaret = mac + "^ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%abcdefghijk/128_1";
  ASSERT_EQ(longCaret.size(), 75u);
  const struct {
    std::string text;
    const char* failure;
  } kCases[] = {
      {"", "NotAWakeOnLANAdapterInfo"},
      {mac, "NotAWakeOnLANAdapterInfo"},
      {longUnderscore, "NotAWakeOnLANAdapterInfo"},
      {longCaret, "NotAWakeOnLANAdapterInfo"},
      {mac + "-192.168.1.0/24_192.168.1.20_1", "NotAWakeOnLANAdapterInfo"},
      {mac + "_192.168.1.0/24_192.168.1.20_2", "NotAWakeOnLANAdapterInfo"},
      {mac + "_192.168.1.0/24_192.168.1.20_10", "NotAWakeOnLANAdapterInfo"},
      {mac + "_192.168.1.0/24_192.168.1.20_", "NotAWakeOnLANAdapterInfo"},
      {mac + "_192.168.1.0/24_192.168.1.20", "NotAWakeOnLANAdapterInfo"},
      {mac + "^2001:db8::5/64", "NotAWakeOnLANAdapterInfo"},
      {mac + "^2001:db8::5/64_", "NotAWakeOnLANAdapterInfo"},
      {"00-11-22-33-44-GG_192.168.1.0/24_192.168.1.20_1", "NotANumeral"},
      {"00-11-22-33-44:55_192.168.1.0/24_192.168.1.20_1", "NotAMACAddress"},
      {mac + "_192.168.1.0_192.168.1.20_1", "NotAnIPSubnet"},
      {mac + "_192.168.1.0/33_192.168.1.20_1", "SubnetPrefixLengthTooLarge"},
      {mac + "_192.168.1.0/24_192.168.1.300_1", "NotAnIPAddress"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FailureOf(c.text), c.failure);
  }
}

// The plug-in keeps the adapter of the address a request came from: the same family, bytes and
// zone, or none.
TEST(WakeOnLANAdapterInfoTest, FindAdapterForAddressMatchesTheWholeAddress) {
  const std::vector<WakeOnLANAdapterInfo> adapters = {
      WakeOnLANAdapterInfo::Parse("00-11-22-33-44-55_10.1.0.0/16_10.1.2.3_1"),
      WakeOnLANAdapterInfo::Parse("00-11-22-33-44-66^fe80::1%3/64_0"),
  };
  const std::optional<WakeOnLANAdapterInfo> second =
      FindAdapterForAddress(adapters, IPAddress(UText<UTF8>("fe80::1%3")));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->macAddress, 0x001122334466u);
  EXPECT_FALSE(FindAdapterForAddress(adapters, IPAddress(UText<UTF8>("10.1.2.4"))).has_value());
  EXPECT_FALSE(FindAdapterForAddress(adapters, IPAddress(UText<UTF8>("fe80::1"))).has_value());
  EXPECT_FALSE(FindAdapterForAddress({}, IPAddress(UText<UTF8>("10.1.2.3"))).has_value());
}

}  // namespace
