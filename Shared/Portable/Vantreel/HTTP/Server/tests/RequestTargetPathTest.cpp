#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"

namespace {

// What reading the target gave: the path, "none" without one, or the refusal's status.
std::string Read(const std::string& target) {
  std::string normalised;
  try {
    const std::optional<UText<UTF8>> path = RequestTargetPath(UText<UTF8>(target), normalised);
    return path ? path->StdString() : "none";
  } catch (const HTTPRequestError& error) {
    return std::to_string(error.Status());
  }
}

// Only a target whose path begins with "/" has a path; the query and fragment are never part of
// it. Every target that begins with "/" is the origin form, "//" included.
TEST(RequestTargetPathTest, ThePathThatBeginsWithASlashOrNone) {
  const struct {
    const char* target;
    const char* path;
  } cases[] = {
      {"/", "/"},          {"/a/b?x=1", "/a/b"},   {"/a/b#f", "/a/b"},
      {"/a:b/c", "/a:b/c"}, {"http://h/a?b", "/a"}, {"http://h:80/", "/"},
      {"*", "none"},       {"h:443", "none"},     {"relay.example:52311", "none"},
      {"a/b", "none"},     {"http://h", "none"},  {"http://h?x", "none"},
      {"", "none"},        {"?x=1", "none"},
      {"/a#f?x", "/a"},    {"/a?x#f/b", "/a"},    {"/a@b[c]:d", "/a@b[c]:d"},
      {"//h/a?x", "/h/a"}, {"//h", "/h"},         {"/a/b/c.bin", "/a/b/c.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.target), c.path) << c.target;
  }
}

// The spellings of one path that a URI's normalisation makes the same are read as one path: dot
// and empty segments go, parents take a segment away, escapes of unreserved bytes (dots above all)
// are decoded and the rest written with upper-case digits, in the origin and the absolute form.
// What cannot be normalised within the root is refused.
TEST(RequestTargetPathTest, EverySpellingOfAPathIsReadAsItsNormalForm) {
  const struct {
    const char* target;
    const char* path;
  } cases[] = {
      {"/qzmirror/./downloads/ActiveDownloads/x", "/qzmirror/downloads/ActiveDownloads/x"},
      {"/qzmirror//downloads/x", "/qzmirror/downloads/x"},
      {"//qzmirror/downloads", "/qzmirror/downloads"},
      {"/qzmirror/%2e/downloads", "/qzmirror/downloads"},
      {"/qzmirror/%2E/downloads", "/qzmirror/downloads"},
      {"/qzmirror/.%2e/qzmirror/downloads", "/qzmirror/downloads"},
      {"/qzmirror/x/%2E%2E/downloads", "/qzmirror/downloads"},
      {"/qzsites/../qzmirror/downloads", "/qzmirror/downloads"},
      {"http://h/qzmirror/./downloads?x", "/qzmirror/downloads"},
      {"http://h/qzmirror//downloads/%2e%2e/downloads", "/qzmirror/downloads"},
      {"/%71%7A%6dirror/%64ownloads", "/qzmirror/downloads"},
      {"/%41%5a%61%7a%30%39%2D%2E%5F%7E", "/AZaz09-._~"},
      {"/a%2fb/%3a%c3%A9", "/a%2Fb/%3A%C3%A9"},
      {"/a/%252e", "/a/%252e"},
      {"/a/", "/a/"},
      {"/a//", "/a/"},
      {"/a/.", "/a/"},
      {"/a/b/..", "/a/"},
      {"/a/..", "/"},
      {"/.", "/"},
      {"//", "/"},
      {"/./././a", "/a"},
      {"/.a/..b/...", "/.a/..b/..."},
      {"/a/b/c/../../d", "/a/d"},
      {"/..", "400"},
      {"/a/../..", "400"},
      {"/%2e%2e/a", "400"},
      {"http://h/../a", "400"},
      {"/a%", "400"},
      {"/a%2", "400"},
      {"/a%zz", "400"},
      {"/a%2/b", "400"},
      {"/a%%41", "400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.target), c.path) << c.target;
  }
}

// A path already in its normal form, as almost every request's is, is the target's own text.
TEST(RequestTargetPathTest, ANormalPathIsReadInPlace) {
  for (const std::string target : {"/cgi-bin/qzenterprise/ClientRegister.exe?x=1", "/",
                                   "/a/.well-known/b.", "/a/"}) {
    std::string normalised;
    const std::optional<UText<UTF8>> path = RequestTargetPath(UText<UTF8>(target), normalised);
    ASSERT_TRUE(path.has_value()) << target;
    EXPECT_EQ(path->begin(), target.data()) << target;
    EXPECT_TRUE(normalised.empty()) << target;
  }
}

}  // namespace
