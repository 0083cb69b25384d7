#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"
#include "tests/fakes/HTTP/ToyPlugIns.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Registers an echo plug-in under the paths and answers it.
ServerPlugIn* Add(PlugInRegistry& registry, std::initializer_list<const char*> paths) {
  auto plugIn = std::make_unique<EchoPlugIn>(*paths.begin());
  for (auto path = paths.begin() + 1; path != paths.end(); ++path) {
    plugIn->AddPath(*path);
  }
  ServerPlugIn* const added = plugIn.get();
  registry.Register(std::move(plugIn));
  return added;
}

// Requests find the plug-in of the longest "/"-bounded prefix of their decoded, lower-cased path.
TEST(PlugInRegistryTest, FindsTheLongestRegisteredPrefixOfTheDecodedPath) {
  const ScratchDirectory scratch;
  PlugInRegistry registry;
  ServerPlugIn* const registration =
      Add(registry, {"cgi-bin/qzenterprise/ClientRegister.exe", "ClientRegister"});
  ServerPlugIn* const a = Add(registry, {"a"});
  ServerPlugIn* const ab = Add(registry, {"a/b"});
  // Beyond ASCII the root locale's lower case decides.
  ServerPlugIn* const accented = Add(registry, {"\xC3\x9C" "ber/K\xC3\x8F"});
  const struct {
    const char* path;
    ServerPlugIn* found;
  } cases[] = {
      {"/cgi-bin/qzenterprise/clientregister.exe", registration},
      {"/CGI-BIN/QZENTERPRISE/CLIENTREGISTER.EXE/more", registration},
      // The longest route, and a path a byte longer, with and without the "/" that cuts it there.
      {"/cgi-bin/qzenterprise/ClientRegister.exe/", registration},
      {"/cgi-bin/qzenterprise/ClientRegister.exeX", nullptr},
      {"/cgi-bin/qzenterprise/ClientRegister.ex", nullptr},
      {"/a/b/", ab},
      {"/cgi-bin/qzenterprise/ClientRegister%2Eexe", registration},
      {"/clientregister", registration},
      {"/a/b/c", ab},
      {"/a/b", ab},
      {"/a/bc", a},
      {"/a/", a},
      {"/a", a},
      {"a/b", ab},
      // An escaped "/" is a byte of its segment, never a separator.
      {"/a%2Fb/c", nullptr},
      {"/A%2fB", nullptr},
      {"/a/b%2Fc", a},
      {"/ab", nullptr},
      {"/", nullptr},
      {"", nullptr},
      {"/cgi-bin/qzenterprise", nullptr},
      {"/x/a/b", nullptr},
      {"/a/b%", a},
      {"/%61/b", ab},
      {"/\xC3\xBC" "ber/k\xC3\xAF/x", accented},
      {"/%C3%9CBER/K%C3%8F", accented},
      {"/UBER/KI", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(registry.FindPlugIn(c.path), c.found);
  }
  for (const std::string& tail : {std::string(300, 'x'), std::string(300, 'x') + "%41"}) {
    EXPECT_EQ(registry.FindPlugIn(UText<UTF8>("/A/b/" + tail)), ab);
    EXPECT_EQ(registry.FindPlugIn(UText<UTF8>("/" + tail)), nullptr);
  }
  EXPECT_EQ(registry.PlugIns().size(), 4u);
}

// The route key is the normal form that the request line gave, lower-cased and decoded but for an
// escaped "/": the one reading of "/" that the static files and the plug-ins use too.
TEST(PlugInRegistryTest, TheRouteKeyIsTheNormalFormOfTheTarget) {
  const struct {
    const char* target;
    const char* normal;
    const char* key;
  } cases[] = {
      {"/a/b%2Fc", "/a/b%2Fc", "a/b%2fc"},
      {"/a/b%2fc", "/a/b%2Fc", "a/b%2fc"},
      {"/A/./b//%2F/../C?x=/y", "/A/b/C", "a/b/c"},
      {"http://h/a%2F%2e%2e/b", "/a%2F../b", "a%2f../b"},
      {"/%7Ea%20b", "/~a%20b", "~a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string normalised;
    const std::optional<UText<UTF8>> path = RequestTargetPath(c.target, normalised);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->View(), c.normal);
    EXPECT_EQ(PlugInRegistry::Key(*path).View(), c.key);
  }
}

// The empty path serves "/" once a plug-in takes it; a later plug-in takes over a path it shares.
TEST(PlugInRegistryTest, TheEmptyPathAndALaterRegistrationOfAPath) {
  const ScratchDirectory scratch;
  PlugInRegistry registry;
  ServerPlugIn* const first = Add(registry, {"first", "shared"});
  ServerPlugIn* const second = Add(registry, {"", "SHARED"});
  EXPECT_EQ(registry.FindPlugIn("/"), second);
  EXPECT_EQ(registry.FindPlugIn("/shared/x"), second);
  EXPECT_EQ(registry.FindPlugIn("/first"), first);
  EXPECT_EQ(registry.FindPlugIn("/elsewhere"), nullptr);
}

TEST(PlugInRegistryTest, RefusesANullPlugIn) {
  PlugInRegistry registry;
  try {
    registry.Register(nullptr);
    FAIL() << "a null plug-in was taken";
  } catch (const NullPlugInError& error) {
    EXPECT_STREQ(error.what(), "Null pointer in 'push_back()'");
  }
  EXPECT_TRUE(registry.PlugIns().empty());
}

}  // namespace
