#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"

namespace {

// Only a target whose path begins with "/" is routed; the query and fragment are never part of it.
TEST(RequestTargetPathTest, ThePathThatBeginsWithASlashOrNone) {
  const struct {
    const char* target;
    const char* path;  // null: none
  } cases[] = {
      {"/", "/"},           {"/a/b?x=1", "/a/b"},   {"/a/b#f", "/a/b"},
      {"/a:b/c", "/a:b/c"}, {"http://h/a?b", "/a"}, {"http://h:80/", "/"},
      {"*", nullptr},       {"h:443", nullptr},     {"relay.example:52311", nullptr},
      {"a/b", nullptr},     {"http://h", nullptr},  {"http://h?x", nullptr},
      {"", nullptr},        {"?x=1", nullptr},
      {"/a#f?x", "/a"},     {"/a?x#f/b", "/a"},     {"/a@b[c]:d", "/a@b[c]:d"},
      {"//h/a?x", "/a"},    {"//h", nullptr},       {"/a/b/c.bin", "/a/b/c.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<UText<UTF8>> path = RequestTargetPath(c.target);
    if (c.path == nullptr) {
      EXPECT_FALSE(path.has_value());
    } else {
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(path->StdString(), c.path);
    }
  }
}

}  // namespace
