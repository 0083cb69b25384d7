#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"

namespace {

TEST(URLBuilderTest, RendersPartsWithTheirSeparators) {
  URLBuilder builder;
  builder.SetScheme("http").SetHost("::1").SetPort(8080).SetPath("a/./b");
  EXPECT_EQ(builder.ToText(), UText<UTF8>("http://[::1]:8080/a/b"));
  builder.SetUserInfo("u").SetPath("/x/../y").SetQuery("").SetFragment("");
  EXPECT_EQ(builder.ToText(), UText<UTF8>("http://u@[::1]:8080/y#"));
  builder.SetQuery("q").ClearFragment();
  EXPECT_EQ(builder.ToText(), UText<UTF8>("http://u@[::1]:8080/y?q"));

  URLBuilder relative;
  relative.SetPath("a:b/c:d");
  EXPECT_EQ(relative.ToText(), UText<UTF8>("a%3ab/c:d"));
  relative.SetScheme("x");
  EXPECT_EQ(relative.ToText(), UText<UTF8>("x:a:b/c:d"));

  URLBuilder noHost;  // user information and port are written only with a host
  noHost.SetUserInfo("u").SetPort(1).SetPath("/p");
  EXPECT_EQ(noHost.ToText(), UText<UTF8>("/p"));
  EXPECT_EQ(URLBuilder().SetScheme("mailto").SetOpaquePart("a?b").SetPath("/x").ToText(),
            UText<UTF8>("mailto:a?b"));
}

TEST(URLBuilderTest, SplitsAnAuthorityAtTheFirstAtAndColon) {
  const std::pair<const char*, const char*> cases[] = {
      {"u@h:x", "http://u@h"},         {"h:8080", "http://h:8080"},
      {"[::1]:81", "http://[::1]:81"}, {"a@b@c:1", "http://a@b@c:1"},
      {"h:1:2", "http://h"},           {"h:4294967295", "http://h:4294967295"},
  };
  for (const auto& [authority, url] : cases) {
    SCOPED_TRACE(authority);
    URLBuilder builder;
    builder.SetScheme("http").SetPort(99).SetUserInfo("old").SetAuthority(authority);
    EXPECT_EQ(builder.ToText(), UText<UTF8>(url));
  }
}

TEST(URLBuilderTest, RefusesNonAsciiOnlyWhereItMust) {
  URLBuilder builder;
  builder.SetHost("h").SetPath("/old");
  EXPECT_THROW(builder.SetPathText("/\xC3\xA9"), URLPathNonAscii);
  EXPECT_THROW(builder.SetAuthority("\xC3\xA9@h2"), URLEncodedDataNonAscii);
  EXPECT_EQ(builder.ToText(), UText<UTF8>("//h/old"));
  builder.EditPath().Append("\xC3\xA9").ApplyToURL();  // the path builder escapes instead
  EXPECT_EQ(builder.ToText(), UText<UTF8>("//h/old/%c3%a9"));
  EXPECT_THROW(CopyURLText("http://h/\xC3\xA9"), URLNonAscii);
  EXPECT_EQ(CopyURLText("http://h/"), UText<UTF8>("http://h/"));
}

TEST(URLBuilderTest, CopiesAParsedURLAndEditsItsPathAndQuery) {
  for (const char* text :
       {"http://user@[fe80::1]:8080/a/b?x=1#f", "mailto:a?b#f", "//h/p?q", "a/b", "/p#"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(URLBuilder(URLInfo(text)).ToText(), UText<UTF8>(text));
  }
  EXPECT_THROW(URLBuilder(URLInfo("http://h:8x/")), InvalidPortNumber);

  URLBuilder builder(URLInfo("http://h/a?x=1"));
  URLPathBuilder path = builder.EditPath();
  path.Append("b c").Append("d/e");
  URLEncodedData query = builder.EditQuery();
  AppendURLParameter(query, "y", "2");
  EXPECT_EQ(builder.ToText(), UText<UTF8>("http://h/a?x=1"));  // unchanged until applied
  path.ApplyToURL();
  query.ApplyToURL();
  EXPECT_EQ(builder.ToText(), UText<UTF8>("http://h/a/b%20c/d%2fe?x=1&y=2"));

  URLPathBuilder alone;
  alone.Append("a").EnsureLeadingSlash().Append("").Append("b");
  EXPECT_EQ(alone.Text(), UText<UTF8>("/a/b"));
  EXPECT_EQ(PathToURLText("a b/c"), UText<UTF8>("a%20b%2fc"));
  EXPECT_EQ(UseHTTPSScheme("http://h/p", true), UText<UTF8>("https://h:80/p"));
  EXPECT_EQ(UseHTTPSScheme("http://h:52311/p", true), UText<UTF8>("https://h:52311/p"));
  EXPECT_EQ(UseHTTPSScheme("https://h/p", true), UText<UTF8>("https://h/p"));
  EXPECT_EQ(UseHTTPSScheme("http://h/p", false), UText<UTF8>("http://h/p"));
}

}  // namespace
