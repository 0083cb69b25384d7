#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"

namespace {

// "(name,value)" per pair.
std::string Pairs(const char* query) {
  std::string out;
  for (const URLQueryPair& pair : ParseURLQuery(query)) {
    out += "(" + pair.first.Text().StdString() + "," + pair.second.Text().StdString() + ")";
  }
  return out;
}

TEST(URLQueryTest, PairsAreSplitAndDecoded) {
  const struct {
    const char* query;
    const char* pairs;
  } cases[] = {
      {"n&y=2", "(y,2)"},
      {"a=1;b=%41+c", "(a,1)(b,A c)"},
      {"a=&b=2", "(a,)(b,2)"},
      {"a=b=c&=v", "(a,b=c)(,v)"},
      {"last", "(last,)"},
      {"x=1&", "(x,1)"},
      {"=", ""},
      {"", ""},
      {"p=%2b+%zz+100%", "(p,+ %zz 100%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Pairs(c.query), c.pairs);
  }
}

TEST(URLQueryTest, SecretValuesAreMaskedInRequestURLs) {
  const struct {
    const char* url;
    const char* masked;
  } cases[] = {
      {"/x?a=1&UserPassword=p&SavedReportCode=s&domainpass=d&last",
       "/x?a=1&UserPassword=XXXXX&SavedReportCode=XXXXX&domainpass=XXXXX&last="},
      // Any letter case, and the other secret words.
      {"/y?pwd=1&savedreportcode=2&PASS=3&b=a+b",
       "/y?pwd=XXXXX&savedreportcode=XXXXX&PASS=XXXXX&b=a+b"},
      {"/t?token=4&client_secret=5&SavedReportCodes=6",
       "/t?token=XXXXX&client_secret=XXXXX&SavedReportCodes=6"},
      // An encoded name is judged decoded; a value is encoded again.
      {"/e?%50WD=1&n=a%26b", "/e?PWD=XXXXX&n=a%26b"},
      {"/z", "/z"},
      {"http://h:1/p/?dropped&k=v#frag", "http://h:1/p/?k=v#frag"},
      // The user information's password, with or without a query.
      {"http://user:s3cret@h:1/x?UserPassword=p4ss", "http://user:XXXXX@h:1/x?UserPassword=XXXXX"},
      {"https://u:p:q@h/", "https://u:XXXXX@h/"},
      {"http://user@h/x", "http://user@h/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MaskedRequestURL(c.url).Text().StdString(), c.masked);
  }
}

// The password of the user information is masked, or the whole user information dropped; only
// the authority's "@" counts, not one in the path or the query.
TEST(URLQueryTest, UserInformationIsMaskedOrDropped) {
  const struct {
    const char* url;
    const char* masked;
    const char* without;
  } cases[] = {
      {"http://u:secret@127.0.0.1:80/p", "http://u:XXXXX@127.0.0.1:80/p", "http://127.0.0.1:80/p"},
      {"https://u:a:b@h/x?y=1", "https://u:XXXXX@h/x?y=1", "https://h/x?y=1"},
      {"http://u@h/", "http://u@h/", "http://h/"},
      {"http://u:@h", "http://u:XXXXX@h", "http://h"},
      {"http://h/p@q?r=s:t@u", "http://h/p@q?r=s:t@u", "http://h/p@q?r=s:t@u"},
      {"not a url", "not a url", "not a url"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MaskURLPassword(c.url).Text().StdString(), c.masked);
    EXPECT_EQ(URLWithoutUserInfo(c.url).Text().StdString(), c.without);
  }
}

}  // namespace
