#include <gtest/gtest.h>

#include <string>

#include "Relay/ReportUpload/Buffer/PosterNameMark.h"

namespace {

IPAddress Address(const char* text) { return IPAddress::Parse(UText<UTF8>(text)); }

// The mark of a poster in a name reads back as the address's key (an IPv6 address as its /64),
// and a name without one, or with a broken one, carries none.
TEST(PosterNameMarkTest, AMarkReadsBackAsItsPoster) {
  struct Case {
    const char* address;
    const char* mark;
  };
  for (const Case& c : {Case{"10.1.0.1", "--0a010001"}, Case{"::ffff:192.0.2.7", "--c0000207"},
                        Case{"2001:db8:1:2::9", "--20010db800010002"}}) {
    SCOPED_TRACE(c.address);
    const ClientAddressKey key = ClientAddressKey::Of(Address(c.address));
    EXPECT_EQ(PosterNameMark::Of(key), c.mark);
    EXPECT_EQ(PosterNameMark::In("http400-0123456789abcdef-2" + std::string(c.mark)), key);
  }
  for (const char* name : {"http400-0123456789abcdef", "http400-0123456789abcdef--0a01",
                           "http400-0123456789abcdef--0a01000g", "--"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(PosterNameMark::In(name));
  }
}

}  // namespace
