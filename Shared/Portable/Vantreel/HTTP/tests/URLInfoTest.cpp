#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"

namespace {

// A component as the test expects it: its text, or "-" when the URL lacks it.
std::string Component(bool present, UText<UTF8> (URLInfo::*accessor)() const, const URLInfo& url) {
  if (!present) {
    EXPECT_THROW((url.*accessor)(), InvalidURLInfoUse);
    return "-";
  }
  return (url.*accessor)().StdString();
}

std::string Describe(const URLInfo& url) {
  std::string port = "-";
  if (url.HasPort()) {
    port = std::to_string(url.Port());
  }
  return Component(url.HasScheme(), &URLInfo::Scheme, url) + " | " +
         Component(url.HasAuthority(), &URLInfo::Authority, url) + " | " +
         Component(url.HasUserInfo(), &URLInfo::UserInfo, url) + " | " +
         Component(url.HasAuthority(), &URLInfo::Host, url) + " | " + port + " | " +
         Component(url.HasPath(), &URLInfo::Path, url) + " | " +
         Component(url.HasQuery(), &URLInfo::Query, url) + " | " +
         Component(url.HasFragment(), &URLInfo::Fragment, url) + (url.IsOpaque() ? " opaque" : "");
}

struct ParseCase {
  const char* url;
  const char* parts;  // scheme | authority | user | host | port | path | query | fragment
};
const ParseCase kParseCases[] = {
    {"http://user@[fe80::1]:8080/a/b?x=1#f",
     "http | user@[fe80::1]:8080 | user | [fe80::1] | 8080 | /a/b | x=1 | f"},
    {"http://user:pw@h/p", "http | user:pw@h | user:pw | h | - | /p | - | -"},
    {"http://host:/p", "http | host: | - | host | - | /p | - | -"},
    {"http://host", "http | host | - | host | - | - | - | -"},
    {"http://h?q", "http | h | - | h | - | - | q | -"},
    {"mailto:a?b", "mailto | - | - | - | - | a?b | - | - opaque"},
    {"host:80", "host | - | - | - | - | 80 | - | - opaque"},
    {"a/b:c", "a/b | - | - | - | - | c | - | - opaque"},
    {"a/b", "- | - | - | - | - | a/b | - | -"},
    {"//h/p", "- | h | - | h | - | /p | - | -"},
    {"/a:b?c:d", "- | - | - | - | - | /a:b | c:d | -"},
    {"x#y?z", "- | - | - | - | - | x | - | y?z"},
    {"http://[::1]/", "http | [::1] | - | [::1] | - | / | - | -"},
    {"http://a@b@c:1/", "http | a@b@c:1 | a@b | c | 1 | / | - | -"},
    {"", "- | - | - | - | - | - | - | -"},
};

TEST(URLInfoTest, FindsEachComponentOrNone) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.url);
    const URLInfo url(c.url);
    EXPECT_EQ(Describe(url), c.parts);
    const URLInfo copy(url);
    EXPECT_EQ(Describe(copy), c.parts);
    URLInfo assigned("x://other:1/?#");
    assigned = url;
    EXPECT_EQ(Describe(assigned), c.parts);
  }
  EXPECT_EQ(URLInfo("mailto:a?b#f").SchemeSpecificPart(), UText<UTF8>("a?b"));
}

TEST(URLInfoTest, PortAndPathFailuresSayWhatIsWrong) {
  try {
    URLInfo("http://host:/p").Port();
    ADD_FAILURE() << "no exception";
  } catch (const NoPortError& e) {
    EXPECT_EQ(e.Message(), UText<UTF8>("URLInfo: Attempt to use missing Port."));
  }
  for (const char* text : {"http://host:8x/", "http://host:4294967296/", "http://h:-1/"}) {
    SCOPED_TRACE(text);
    try {
      URLInfo(text).Port();
      ADD_FAILURE() << "no exception";
    } catch (const InvalidPortNumber& e) {
      EXPECT_EQ(e.Message(), UText<UTF8>("URLInfo: Invalid port number."));
    }
  }
  EXPECT_EQ(URLInfo("http://host:4294967295/").Port(), -1);  // the numeral's 32 bits
  try {
    URLInfo("http://host").Path();
    ADD_FAILURE() << "no exception";
  } catch (const NoPathError& e) {
    EXPECT_EQ(e.Message(), UText<UTF8>("URLInfo: Attempt to use missing Path."));
  }
}

struct EquivalenceCase {
  const char* a;
  const char* b;
  bool equal;
};
const EquivalenceCase kEquivalenceCases[] = {
    {"http://a/%7euser", "http://a/~user", true},
    {"http://a/b?q=%41#%66", "http://a/b?q=A#f", true},
    {"mailto:a%40b", "mailto:a@b", true},
    {"http://a", "http://a", true},
    {"HTTP://a/", "http://a/", false},
    {"http://A/", "http://a/", false},
    {"http://a/b/", "http://a/b", false},
    {"http://h:80/", "http://h/", false},
    {"http://a/x%2Fy", "http://a/x/y", false},
    {"http://a/b;p", "http://a/b;P", false},
    {"http://a/b", "http://a/b?", false},
    {"http://a/b", "http://a/b#", false},
    {"http://a", "http://a/", false},
    {"a/b", "/a/b", false},
    {"http://a/%4", "http://a/%4", true},
};

TEST(URLInfoTest, EquivalenceDecodesEscapesButKeepsCaseAndStructure) {
  for (const EquivalenceCase& c : kEquivalenceCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(URLInfosEqual(URLInfo(c.a), URLInfo(c.b)), c.equal);
    EXPECT_EQ(URLInfosEqual(URLInfo(c.b), URLInfo(c.a)), c.equal);
    EXPECT_EQ(URLTextsEqual(c.a, c.b), c.equal);
    // Equivalent texts are never less than each other; others are in byte order.
    EXPECT_EQ(URLTextLess(c.a, c.b), !c.equal && std::string(c.a) < std::string(c.b));
  }
}

TEST(URLInfoTest, PathSegmentsSplitIntoNameAndParameters) {
  const URLPathComponent last = LastURLPathComponent("/a/b;v=1");
  EXPECT_EQ(last.Name(), UText<UTF8>("b"));
  EXPECT_EQ(last.Parameters(), UText<UTF8>(";v=1"));
  EXPECT_EQ(FirstURLPathComponent("x?y/z").Parameters(), UText<UTF8>("?y"));
  EXPECT_EQ(LastURLPathComponent("/a/").Segment(), UText<UTF8>(""));
  EXPECT_THROW(LastURLPathComponent("/"), NoSuchURLPathComponent);
  EXPECT_THROW(FirstURLPathComponent(""), NoSuchURLPathComponent);

  std::string segments;
  for (auto it = URLPathComponentIterator::FromFirst("/a//b/"); !it.IsAtEnd(); it.Next()) {
    segments += "[" + it.Current().Segment().StdString() + "]";
  }
  EXPECT_EQ(segments, "[a][][b][]");
}

}  // namespace
