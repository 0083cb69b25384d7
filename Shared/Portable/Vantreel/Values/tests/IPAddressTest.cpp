/*
 * Pins how IP addresses are read, written, classified and masked. Text enters through a
 * constructor that throws or through Parse, which reports failure in the returned object; socket
 * addresses have their own entry. The tests compare raw bytes, families and zones, then check that
 * written text reads back as the same address. The helpers build expected addresses from numbers,
 * so that most results are not checked by the text parser alone.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <string>

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

using namespace std::literals;

// Shows all 16 stored bytes, so an IPv4 address appears as 24 zero digits followed by its own
// eight; its family has to be checked separately.
std::string HexBytes(const IPAddress& address) {
  const auto& bytes = address.AddressBytes();
  return HexEncode(UText<UTF8>(reinterpret_cast<const char*>(bytes.data()),
                               reinterpret_cast<const char*>(bytes.data()) + 16));
}

// Groups are plain numbers in written order: 0xfe80 as the first group means an address that
// starts with fe80.
IPAddress V6(std::array<std::uint16_t, 8> groups) { return IPAddress(IPAddress::IPv6{groups}); }
IPAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IPAddress(IPAddress::IPv4{{a, b, c, d}});
}

TEST(IPAddressTest, ParsesTheAcceptedForms) {
  struct Case {
    // A std::string, because one row holds a NUL followed by more bytes, which a char pointer
    // would lose.
    std::string text;
    bool ipv6;
    const char* bytes;
    const char* zone;
  } const cases[] = {
      {"1.2.3.4", false, "00000000000000000000000001020304", ""},
      {"01.002.3.4", false, "00000000000000000000000001020304", ""},
      {"1.2.3.4%5", false, "00000000000000000000000001020304", ""},
      {"1.2.3.4\0garbage"s, false, "00000000000000000000000001020304", ""},
      {"::1", true, "00000000000000000000000000000001", ""},
      {"1::", true, "00010000000000000000000000000000", ""},
      {"::", true, "00000000000000000000000000000000", ""},
      {"::ffff:1.2.3.4", true, "00000000000000000000ffff01020304", ""},
      {"::1.2.3.4", true, "00000000000000000000000001020304", ""},
      {"1:2:3:4:5:6:7:8", true, "00010002000300040005000600070008", ""},
      {"1:2:3:4:5:6:1.2.3.4", true, "00010002000300040005000601020304", ""},
      {"1:0:0:2::3", true, "00010000000000020000000000000003", ""},
      {"FEDC:ba98::7", true, "fedcba98000000000000000000000007", ""},
      {"fe80::1%4", true, "fe800000000000000000000000000001", "4"},
      {"fe80::1%eth0123456789", true, "fe800000000000000000000000000001", "eth0123456"},
      // "::" stands for one group or more, and a zone may follow it.
      {"2001:db8:1:2:3:4:5::", true, "20010db8000100020003000400050000", ""},
      {"::1:2:3:4:5:6:7", true, "00000001000200030004000500060007", ""},
      {"fe80::%4", true, "fe800000000000000000000000000000", "4"},
      {"::%4", true, "00000000000000000000000000000000", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress address{UText<UTF8>(c.text)};
    EXPECT_TRUE(address.IsValid());
    EXPECT_EQ(address.IsIPv6(), c.ipv6);
    EXPECT_EQ(HexBytes(address), c.bytes);
    EXPECT_EQ(address.Zone(), UText<UTF8>(c.zone));
    // On accepted text the lenient reader must agree with the throwing constructor.
    EXPECT_EQ(IPAddress::Parse(c.text), address);
  }
}

TEST(IPAddressTest, RefusesEverythingElse) {
  const char* const cases[] = {
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.256",
      "1a.2.3.4",
      "1:2:3:4:5:6:7:8:9",
      "1::2::3",
      "1:2:3",
      ":1",
      "1.2.3.4.",
      "1:",
      "::1:",
      "12345::",
      "1:2:3:4:5:6:7:1.2.3.4",
      "g::1",
      " 1.2.3.4",
      "1.2.3.-4",
      "1.2::3.4",
      "%4",
      ":::1",
      "1.2.3.4:5",
      "::1.2.3",
      // A single leading colon, and "::" where eight groups already stand.
      ":1::2",
      ":1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1::2:3:4:5:6:1.2.3.4",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(IPAddress{UText<UTF8>(text)}, NotAnIPAddress);
    // The lenient reader turns the same refusals into an invalid IPv4 address of zero bytes.
    // IsZero is true for it as well, so only IsValid tells it from a real 0.0.0.0.
    const IPAddress lenient = IPAddress::Parse(text);
    EXPECT_FALSE(lenient.IsValid());
    EXPECT_EQ(lenient.Family(), IPAddress::kIPv4);
    EXPECT_TRUE(lenient.IsZero());
  }
}

TEST(IPAddressTest, TheEmptyTextIsAnyAddressOnlyWhenLenient) {
  EXPECT_THROW(IPAddress{UText<UTF8>("")}, NotAnIPAddress);
  const IPAddress any = IPAddress::Parse("");
  EXPECT_TRUE(any.IsValid());
  EXPECT_EQ(any, V4(0, 0, 0, 0));
  EXPECT_FALSE(IPAddress::Parse(UText<UTF8>()).IsValid());  // no range at all
}

TEST(IPAddressTest, TakesTheAddressOfASocketAddress) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr.s6_addr[0] = 0xfe;
  in6.sin6_addr.s6_addr[1] = 0x80;
  in6.sin6_addr.s6_addr[15] = 1;
  in6.sin6_scope_id = 3;
  // The address is passed as the generic sockaddr, so the family field set above is what tells the
  // callee which structure it has.
  const IPAddress scoped = IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(in6));
  EXPECT_TRUE(scoped.IsValid());
  // The numeric scope id becomes the zone in decimal, here "3".
  EXPECT_EQ(scoped, IPAddress("fe80::1%3"));

  in6.sin6_scope_id = 4294967295u;  // ten digits still fit the zone
  EXPECT_EQ(IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(in6)).Zone(),
            UText<UTF8>("4294967295"));

  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_addr.s_addr = htonl(0x0A010203);
  EXPECT_EQ(IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(in4)), V4(10, 1, 2, 3));

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const IPAddress none = IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(un));
  EXPECT_FALSE(none.IsValid());
  // An unsupported family gives family 0, whereas text refused by Parse gives an invalid address
  // of the IPv4 family.
  EXPECT_EQ(none.Family(), 0);
}

// The longest run of zero groups becomes "::", and the first one wins a tie. In 1:0:0:2:0:0:0:3
// the second run has three groups against two, so the first stays written out. A run of a single
// zero group is shortened too.
TEST(IPAddressTest, WritesTheCompressedFormAndReadsItBack) {
  struct Case {
    IPAddress address;
    const char* text;
  } const cases[] = {
      {V6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
      {V6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},  // the first of two equal runs
      {V6({1, 0, 2, 3, 4, 5, 6, 7}), "1::2:3:4:5:6:7"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 1}), "::ffff:c0a8:1"},
      {V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
      {V6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {V6({0xabcd, 0x12, 3, 4, 5, 6, 7, 8}), "abcd:12:3:4:5:6:7:8"},
      {V4(192, 168, 0, 1), "192.168.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IPAddress::Format(c.address).Text(), UText<UTF8>(c.text));
    EXPECT_EQ(IPAddress(UText<UTF8>(c.text)), c.address);
  }
}

// Every zero pattern of the eight groups, in each form that keeps ':' and '%', with a zone: the
// text written reads back as the same address. "2001:db8:1:2:3:4:5::" and "::1:2:3:4:5:6:7" were
// refused before (found by fuzzing).
TEST(IPAddressTest, EveryWrittenFormReadsBack) {
  // Each bit of the counter decides one group, so 256 rounds cover every pattern: 6 is binary 110
  // and clears groups 1 and 2.
  for (unsigned zeros = 0; zeros < 256; ++zeros) {
    std::array<std::uint16_t, 8> groups{};
    for (std::uint16_t i = 0; i < 8; ++i) {
      // The other groups get distinct values that are never 0: group 0 is 1, group 1 is 0x1001 and
      // group 7 is 0x7001. A lost or shifted group therefore changes the address.
      groups[i] = (zeros >> i & 1) != 0 ? 0 : static_cast<std::uint16_t>(0x1000 * i + 1);
    }
    const IPAddress plain = V6(groups);
    // The zone is added by way of text, so the default form must already read back here before the
    // numbered forms are tried.
    const IPAddress zoned(UText<UTF8>(IPAddress::Format(plain).Text().StdString() + "%eth0"));
    for (std::uint32_t form = 0; form <= 3; ++form) {
      // The arguments keep the address's own family, leave the separator at its default (0) and
      // ask for the zone, without which the comparison below would lack "%eth0".
      const ConstData<60> text = IPAddress::Format(zoned, false, form, 0, true);
      SCOPED_TRACE(text.Text().StdString());
      EXPECT_EQ(IPAddress(text.Text()), zoned);
    }
  }
}

// Form 0 writes four digits for each group, form 1 drops leading zeros but keeps every group, and
// form 3 also shortens a zero run. Forms 1 and 3 end a mapped address in dotted decimal. With "-"
// as separator nothing is shortened. An IPv4 address written as IPv6 is not mapped: its bytes 1,
// 2, 3, 4 pair up as 102 and 304 after "::".
TEST(IPAddressTest, WritesTheOtherFormsAndOptions) {
  const IPAddress mapped("::ffff:1.2.3.4");
  const IPAddress scoped("fe80::1%4");
  const IPAddress v4 = V4(1, 2, 3, 4);
  struct Case {
    const char* name;
    ConstData<60> text;
    const char* expected;
  } const cases[] = {
      {"Form0", IPAddress::Format(scoped, false, 0), "fe80:0000:0000:0000:0000:0000:0000:0001"},
      {"Form1", IPAddress::Format(mapped, false, 1), "0:0:0:0:0:ffff:1.2.3.4"},
      {"Form3", IPAddress::Format(mapped, false, 3), "::ffff:1.2.3.4"},
      {"Form3ZeroRunBeforeDots", IPAddress::Format(IPAddress("::1.2.3.4"), false, 3), "::1.2.3.4"},
      {"OtherSeparator", IPAddress::Format(scoped, false, 3, '-'), "fe80-0-0-0-0-0-0-1"},
      {"OtherSeparatorForm0", IPAddress::Format(scoped, false, 0, '-'),
       "fe80-0000-0000-0000-0000-0000-0000-0001"},
      {"IPv4Separator", IPAddress::Format(v4, false, 2, '-'), "1-2-3-4"},
      {"IPv4AsIPv6", IPAddress::Format(v4, true), "::102:304"},
      {"Zone", IPAddress::Format(scoped, false, 2, 0, true), "fe80::1%4"},
      {"ZoneSeparator", IPAddress::Format(scoped, false, 2, 0, true, '_'), "fe80::1_4"},
      {"NoZoneWithoutTheFlag", IPAddress::Format(scoped), "fe80::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.Text(), UText<UTF8>(c.expected));
  }
}

TEST(IPAddressTest, LoopbackZeroAndMapping) {
  EXPECT_TRUE(V4(127, 0, 0, 1).IsLoopback());
  EXPECT_TRUE(IPAddress("::1").IsLoopback());
  EXPECT_TRUE(IPAddress("::ffff:127.0.0.1").IsLoopback());
  EXPECT_FALSE(V4(127, 0, 0, 2).IsLoopback());
  EXPECT_FALSE(IPAddress("::1%1").IsLoopback());
  EXPECT_FALSE(IPAddress("::127.0.0.1").IsLoopback());  // not mapped, not ::1

  EXPECT_TRUE(IPAddress("0.0.0.0").IsZero());
  EXPECT_TRUE(IPAddress("::").IsZero());
  EXPECT_FALSE(IPAddress("::1").IsZero());

  IPAddress address("::ffff:10.0.0.1");
  // Unmapping changes the object in place and returns whether it did, so the second call, on what
  // is now an IPv4 address, returns false.
  EXPECT_TRUE(address.UnmapIPv4());
  EXPECT_EQ(address, V4(10, 0, 0, 1));
  EXPECT_FALSE(address.UnmapIPv4());
  // The ffff group is what marks a mapped address; without it the address stays IPv6 even though
  // its tail looks like IPv4.
  IPAddress plain("::10.0.0.1");
  EXPECT_FALSE(plain.UnmapIPv4());
  EXPECT_TRUE(plain.IsIPv6());
}

TEST(IPAddressTest, MasksCountBitsFromTheFrontOfTheFamily) {
  const IPAddress v4 = V4(192, 168, 37, 200);
  EXPECT_EQ(v4.Netmask(24), V4(255, 255, 255, 0));
  EXPECT_EQ(v4.Netmask(0), V4(0, 0, 0, 0));
  // 20 bits are two full bytes and four bits of the third: 11110000 is 240. Counts beyond the
  // family's width, such as 40 here, give a mask of all ones.
  EXPECT_EQ(v4.Netmask(20), V4(255, 255, 240, 0));
  EXPECT_EQ(v4.Netmask(40), V4(255, 255, 255, 255));
  const IPAddress v6("fe80::1:2%4");
  EXPECT_EQ(v6.Netmask(130), V6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}));
  // 17 bits fill the first group and set the top bit of the second, 0x8000.
  EXPECT_EQ(v6.Netmask(17), V6({0xffff, 0x8000, 0, 0, 0, 0, 0, 0}));

  // The flag chooses the half that is kept: false keeps the network bits, true the host bits. The
  // third byte, 37, is 00100101, which splits into 32 and 5. The zone survives either way.
  EXPECT_EQ(v4.ApplyPrefix(20, false), V4(192, 168, 32, 0));
  EXPECT_EQ(v4.ApplyPrefix(20, true), V4(0, 0, 5, 200));
  EXPECT_EQ(v6.ApplyPrefix(64, false), IPAddress("fe80::0%4"));
  EXPECT_EQ(v6.ApplyPrefix(64, true), IPAddress("::1:2%4"));
  EXPECT_EQ(v4.ApplyMask(v6.Netmask(8), false), v4);  // a mask of the other family does nothing

  // The room is one byte short of an IPv4 address on purpose: the leading bytes are copied and the
  // rest left out. They start at 192, not at the zero bytes stored before an IPv4 address.
  char out[3];
  MutableByteRange room(out, out + 3);
  v4.Bytes(room);
  // Built with a length, because the copied bytes have no terminating NUL.
  EXPECT_EQ(std::string(out, 3), "\xC0\xA8\x25");
}

}  // namespace
