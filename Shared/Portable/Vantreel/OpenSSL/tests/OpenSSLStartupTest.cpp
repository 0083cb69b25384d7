/*
 * Exercises OpenSSL start-up: what it records on success, what its accessors answer beforehand,
 * how a failed load is reported and which directory is chosen for modules. Start-up state belongs
 * to the whole process, so cases that need an uninitialised library run in a fresh one and gather
 * their results through ChildChecks. The first test starts OpenSSL in the test process itself.
 * Cases that depend on the library path set VYD_LIBPATH through a guard object, so each controls
 * what the lookup sees.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/crypto_wrapper.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

TEST(OpenSSLStartupTest, NonFIPSStartUpNamesItsLibraryAndNeverSwitchesMode) {
  InitializeOpenSSL(false);
  EXPECT_TRUE(IsOpenSSLInitialized());
  EXPECT_FALSE(IsOpenSSLFIPSMode());
  EXPECT_EQ(LoadedCryptoLibraryName(), "libVYDcrypto");
  EXPECT_TRUE(OpenSSLVersionText().View().starts_with("OpenSSL 3."));

  // Repeating start-up in the same mode is accepted, while asking for the other mode throws. The
  // checks after it show that the refusal leaves the recorded mode and library name as they were.
  EXPECT_NO_THROW(InitializeOpenSSL(false));
  EXPECT_THROW(InitializeOpenSSL(true), VYD_FIPS_mode_set_Failed);
  EXPECT_TRUE(IsOpenSSLInitialized());
  EXPECT_FALSE(IsOpenSSLFIPSMode());
  EXPECT_EQ(LoadedCryptoLibraryName(), "libVYDcrypto");
}

TEST(OpenSSLStartupTest, BeforeStartUpOnlyTheFIPSQuestionAnswers) {
  // Another test may already have started OpenSSL in this process, and the accessors would then
  // answer instead of throwing, hence the fresh one.
  EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    checks.ExpectThrow<OpenSSLNotInitialized>([] { LoadedCryptoLibraryName(); },
                                              "LoadedCryptoLibraryName");
    checks.ExpectThrow<OpenSSLNotInitialized>([] { OpenSSLVersionText(); }, "OpenSSLVersionText");
    checks.ExpectThrow<OpenSSLNotInitialized>([] { RequireOpenSSLInitialized(); },
                                              "RequireOpenSSLInitialized");
    // This question answers false rather than throwing, so it can be asked before start-up.
    checks.Expect(!IsOpenSSLFIPSMode(), "IsOpenSSLFIPSMode is false");

    const ScratchDirectory scratch;
    // A location that does not exist is refused as a file error, and start-up is not marked as
    // done.
    checks.ExpectThrow<InvalidFileAttrs>(
        [&] { InitializeOpenSSL(false, scratch.Location("missing")); }, "missing location");
    checks.Expect(!IsOpenSSLInitialized(), "still not initialised after the missing location");
  });
}

// Debian ships no FIPS provider: a FIPS request fails as a missing FIPS library does, and leaves
// the process free to start without FIPS.
TEST(OpenSSLStartupTest, FIPSRequestWithoutProviderFailsAndLeavesStartUpOpen) {
  EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    const ScratchDirectory emptyFolder;
    // Pointing the variable at an empty folder guarantees that no fips.so is found and fixes the
    // path that the message has to contain.
    const ScopedEnvironment libraryPath("VYD_LIBPATH", emptyFolder.Path());
    const std::string message = checks.ExpectThrow<Crypto_wrapper_load_library_Failed>(
        [] { InitializeOpenSSL(true); }, "FIPS request");
    checks.Expect(message == "Dynamic library failed to load (" + emptyFolder.Path() +
                                 "/fips.so): LoadLibrary failed.",
                  "message: " + message);
    checks.Expect(!IsOpenSSLInitialized(), "not initialised after the FIPS failure");

    // VYD_LIBPATH still names the empty folder here, so the non-FIPS start has to succeed without
    // finding any module there.
    InitializeOpenSSL(false);
    checks.Expect(IsOpenSSLInitialized() && !IsOpenSSLFIPSMode(), "non-FIPS start-up completes");
    checks.Expect(LoadedCryptoLibraryName() == "libVYDcrypto", "library name");
  });
}

// A probe given in place of the library check reports each kind, which becomes its class; a file
// location gives the probe its folder.
TEST(OpenSSLStartupTest, LoaderKindsBecomeTheirFailures) {
  EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    const ScopedEnvironment noLibraryPath("VYD_LIBPATH", std::nullopt);
    // Static variables can be used in the lambda without a capture. Each step sets kindToReport
    // before its call and reads probedDirectory after it.
    static std::string probedDirectory;
    static std::int32_t kindToReport = 0;
    const CryptoLibraryProbe probe = [](CryptoLibraryLoadResult& result, bool,
                                        const std::string& directory) {
      probedDirectory = directory;
      result.kind = kindToReport;
      // Path and function name are filled in whatever the kind, and the kind decides what is
      // quoted: kind 2 names both, kind 3 only the path.
      result.libraryPath = "/lib/x";
      result.missingName = "EVP_sha256";
    };
    const ScratchDirectory scratch;
    // An empty file is enough, because the probe answers in place of loading it.
    WriteFile(scratch.Path("libcrypto.so.3"), "");

    kindToReport = CryptoLibraryLoadResult::kCryptoFunctionMissing;
    const std::string missing = checks.ExpectThrow<Crypto_wrapper_load_function_Failed>(
        [&] { InitializeOpenSSL(false, scratch.Location("libcrypto.so.3"), probe); }, "kind 2");
    checks.Expect(missing == "Failed to load crypto function 'EVP_sha256' from library '/lib/x'",
                  "kind 2 message: " + missing);
    checks.Expect(probedDirectory == scratch.Path(), "a file gives its folder: " + probedDirectory);

    kindToReport = CryptoLibraryLoadResult::kCryptoLibraryUnloadFailed;
    const std::string unload = checks.ExpectThrow<Crypto_wrapper_unload_library_Failed>(
        [&] { InitializeOpenSSL(false, scratch.Location(), probe); }, "kind 3");
    checks.Expect(unload == "Failed to unload dynamic library '/lib/x'", "kind 3: " + unload);
    checks.Expect(probedDirectory == scratch.Path(), "a folder is taken as it is");
    // Two failures in a row must leave nothing behind, because the third call runs in the same
    // process and has to complete.
    checks.Expect(!IsOpenSSLInitialized() && CryptoLibraryBaseName() == std::string(),
                  "nothing recorded after failed loads");

    kindToReport = CryptoLibraryLoadResult::kCryptoLibraryLoaded;
    InitializeOpenSSL(false, scratch.Location(), probe);
    checks.Expect(IsOpenSSLInitialized(), "a usable library completes start-up");
  });
}

// The environment variable wins over the argument, which wins over OpenSSL's built-in directory,
// and an empty string counts as absent at either level. One trailing slash is dropped, so
// "/opt/crypto//" gives "/opt/crypto/" and "/given/" gives "/given", but "/" stays because
// dropping it would leave no path.
TEST(CryptoModuleDirectoryTest, EnvironmentThenArgumentThenOpenSSLsOwn) {
  struct Case {
    const char* name;
    // nullopt stands for an unset variable, as distinct from one set to an empty string.
    std::optional<std::string> environment;
    const char* directory;
    std::string expected;
  };
  // The built-in directory differs between installations, so the expected value is queried rather
  // than written out.
  const std::string ownDirectory = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  const Case cases[] = {
      {"EnvironmentWins", "/opt/crypto", "/given", "/opt/crypto"},
      {"OneTrailingSlashDropped", "/opt/crypto//", nullptr, "/opt/crypto/"},
      {"EmptyEnvironmentIgnored", "", "/given/", "/given"},
      {"EmptyArgumentIgnored", std::nullopt, "", ownDirectory},
      {"NeitherGivesOpenSSLsOwn", std::nullopt, nullptr, ownDirectory},
      {"RootStays", "/", nullptr, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnvironment guard("VYD_LIBPATH", c.environment);
    EXPECT_EQ(CryptoModuleDirectory(c.directory), c.expected);
  }
}

}  // namespace
