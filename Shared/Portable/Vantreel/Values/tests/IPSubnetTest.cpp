/*
 * Pins which subnets are accepted, which exception each bad one raises, and how a subnet is
 * written. Text and an address with a prefix length are two ways in, and both must apply the same
 * checks. Because a text can be wrong in several ways at once, the order of the checks is part of
 * what is tested. The last test replaces the output format through an installed context.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/Text/FormatOverrideContext.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

TEST(IPSubnetTest, AcceptsSubnetsAndWritesThemBack) {
  struct Case {
    const char* text;
    const char* netmask;
  } const cases[] = {
      {"192.168.1.0/24", "255.255.255.0"},
      {"0.0.0.0/0", "0.0.0.0"},
      {"10.0.0.1/32", "255.255.255.255"},
      {"fe80::1/64", "ffff:ffff:ffff:ffff::"},  // IPv6 subnets may carry host bits
      {"::/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPSubnet subnet{UText<UTF8>(c.text)};
    // Writing gives back the text unchanged, so host bits in an IPv6 subnet are kept, not masked
    // off.
    EXPECT_EQ(IPSubnet::Format(subnet).Text(), UText<UTF8>(c.text));
    EXPECT_EQ(IPAddress::Format(subnet.Netmask()).Text(), UText<UTF8>(c.netmask));
  }
}

TEST(IPSubnetTest, RefusesWithTheFirstFailingCheck) {
  // 61 bytes; without the length check it would fail later, on its prefix length.
  const std::string longer = "1111:2222:3333:4444:5555:6666:7777:8888%0123456789/1280000000";
  ASSERT_EQ(longer.size(), 61u);
  struct Case {
    std::string text;
    void (*check)(const std::string&);
  };
  // Makes a check from an exception object, of which only the type is used. The inner lambda
  // captures nothing, so it converts to the plain function pointer that Case holds.
  auto expect = [](auto exception) {
    return [](const std::string& text) {
      EXPECT_THROW(IPSubnet{UText<UTF8>(text)}, decltype(exception));
    };
  };
  // Everything after the first "/" is read as the prefix length, so "8/9" is not a numeral.
  // 4294967296 is 2^32, one more than 32 bits hold, and fails as a numeral before any comparison
  // with the family's width.
  const Case cases[] = {
      {"192.168.1.1/24", expect(NonCanonicalSubnetAddress())},
      {"10.0.0.0/33", expect(SubnetPrefixLengthTooLarge())},
      {"fe80::/129", expect(SubnetPrefixLengthTooLarge())},
      {"10.0.0.0", expect(NotAnIPSubnet())},
      {longer, expect(NotAnIPSubnet())},
      {"10.0.0.0/x", expect(NotANumeral())},
      {"10.0.0.0/", expect(NotANumeral())},
      {"10.0.0.0/8/9", expect(NotANumeral())},
      {"bad/x", expect(NotANumeral())},  // the prefix length is read first
      {"10.0.0.0/4294967296", expect(NumeralTooLarge())},
      {"10.0.0/8", expect(NotAnIPAddress())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    c.check(c.text);
  }
}

TEST(IPSubnetTest, BuiltFromAnAddressWithTheSameChecks) {
  // With 8 prefix bits the final 1 is a host bit, which an IPv4 subnet may not carry.
  EXPECT_THROW(IPSubnet(IPAddress("10.0.0.1"), 8), NonCanonicalSubnetAddress);
  EXPECT_THROW(IPSubnet(IPAddress("10.0.0.0"), 33), SubnetPrefixLengthTooLarge);
  const IPSubnet subnet(IPAddress("10.0.0.0"), 8);
  EXPECT_EQ(subnet.PrefixLength(), 8u);
  EXPECT_EQ(subnet.Address(), IPAddress("10.0.0.0"));
}

TEST(IPSubnetTest, FormatGoesThroughTheOverrideContext) {
  static const FormatOverride kEntries[] = {{"{a}/{s}", "{s} bits of {a}"}};
  const FormatOverrideTable table(kEntries);
  FormatOverrideTableNode node(table);
  std::unique_ptr<FormatOverrideContext> context = FormatOverrideContext::Current().NewContext();
  context->Add(node);
  // Declared after the context and the node, so it is destroyed first, while both still exist.
  const ScopedOverride<FormatOverrideContext*> installed(&FormatOverrideContext::Install,
                                                         context.get());
  // The entry replaces the pattern "{a}/{s}", and its text may use the fields in another order:
  // {s} is 8 and {a} is 10.0.0.0.
  const ConstData<68> text = IPSubnet::Format(IPSubnet("10.0.0.0/8"));
  EXPECT_EQ(text.Text(), UText<UTF8>("8 bits of 10.0.0.0"));
}

}  // namespace
