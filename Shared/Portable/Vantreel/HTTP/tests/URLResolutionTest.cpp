#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLResolution.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"

namespace {

struct ResolveCase {
  const char* reference;
  const char* target;
};
const ResolveCase kResolveCases[] = {
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {";x", "http://a/b/c/;x"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../../../g", "http://a/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g:h", "g:h"},
    {"https://u@x:81/./p?z", "https://u@x:81/p?z"},
};

TEST(URLResolutionTest, ResolvesReferencesAgainstABase) {
  const URLInfo base("http://a/b/c/d;p?q");
  for (const ResolveCase& c : kResolveCases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(ResolveURL(URLInfo(c.reference), base), UText<UTF8>(c.target));
    EXPECT_EQ(ResolveURLText(c.reference, "http://a/b/c/d;p?q"), UText<UTF8>(c.target));
  }
  // A base with an authority and no path: the reference path goes under "/".
  EXPECT_EQ(ResolveURLText("g", "http://a"), UText<UTF8>("http://a/g"));
}

TEST(URLResolutionTest, RemovesDotSegments) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"/a//../b", "/b"},
      {"../a/./b", "a/b"},
      {"/..", "/"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {".", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(RemoveDotSegments(in), UText<UTF8>(out));
  }
}

}  // namespace
