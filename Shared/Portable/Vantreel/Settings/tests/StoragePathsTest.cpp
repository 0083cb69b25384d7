/*
 * Checks how the storage path settings become file locations, and what happens when they are
 * missing. Each test writes raw settings into a scratch registry and compares the resulting
 * location with a path under that scratch directory. Some readers raise when the setting is absent
 * while others return an empty location, and the tests fix which does which.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Catches the base class and then tests for the expected type, so a different failure of the same
// family gives a distinct text instead of passing unnoticed.
std::string MissingMessage(FileLocation (*reader)()) {
  try {
    reader();
  } catch (const NonDumpableException& failure) {
    const auto* missing = dynamic_cast<const MissingRegistrySetting*>(&failure);
    return missing != nullptr ? missing->Message().StdString() : "another failure";
  }
  return "no failure";
}

TEST(StoragePathsTest, AMissingOrEmptyStoragePathRaisesAnExpectedFailure) {
  ScratchDirectory scratch;
  EXPECT_EQ(MissingMessage(GetServerStoragePath), "Dazovevari Ruruvo/StoragePath regkey missing");
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", ""));
  EXPECT_EQ(MissingMessage(GetServerStoragePath), "Dazovevari Ruruvo/StoragePath regkey missing");
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", "server"));
  EXPECT_EQ(GetServerStoragePath(), FileLocation(scratch.Path("server")));

  // The server's path set above does not help here: the client side has its own setting, which is
  // still missing.
  EXPECT_EQ(MissingMessage(GetKeyStorageFolder), "DididaririRaderi/StoragePath regkey missing");
  // Unlike the key folder, these paths come back empty without raising, so callers must check for
  // that.
  for (FileLocation (*path)() :
       {GetClientCertificatePath, GetClientCACertificatePath, GetLegacyClientCertificatePath,
        GetLegacyClientCACertificatePath, GetEncryptedClientKeyPath}) {
    EXPECT_TRUE(path().IsEmpty());
  }
}

// The web root is the machine's "wwwRootFolder" when set, which needs no storage folder, else a
// folder of the server storage folder, whose absence raises.
TEST(StoragePathsTest, TheWebRootIsItsOwnSettingOrAFolderOfTheServerStorage) {
  ScratchDirectory scratch;
  EXPECT_EQ(MissingMessage(WebRootLocation), "Dazovevari Ruruvo/StoragePath regkey missing");
  ASSERT_TRUE(
      WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "", "wwwRootFolder", "w"));
  EXPECT_EQ(WebRootLocation(), FileLocation(scratch.Path("w")));
  ASSERT_TRUE(
      WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "", "wwwRootFolder", ""));
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                       "StoragePath", "server"));
  EXPECT_EQ(WebRootLocation(), FileLocation(scratch.Path("server/wwwrootvyd")));
  // Asking for the location does not create the folder.
  EXPECT_FALSE(WebRootLocation().Exists());
}

TEST(StoragePathsTest, PathSettingsLieInsideTheStateRootUnlessAbsolute) {
  ScratchDirectory scratch;
  const std::string keys = "/KeyStorage/__ClientCertificate.crt";
  // Either kind of trailing slash is dropped, and a drive letter, a leading backslash or a leading
  // ".." still ends up inside the state root: "..\\x" gives "x" under it. Only a path starting
  // with a forward slash is taken as absolute.
  const struct {
    const char* stored;
    std::string expected;
  } cases[] = {
      {"client", scratch.Path("client") + keys},     {"client/", scratch.Path("client") + keys},
      {"client\\", scratch.Path("client") + keys},   {"C:\\data", scratch.Path("data") + keys},
      {"\\wwwroot", scratch.Path("wwwroot") + keys}, {"..\\x", scratch.Path("x") + keys},
      {"/srv/client/", "/srv/client" + keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                         "StoragePath", c.stored));
    EXPECT_EQ(GetClientCertificatePath(), FileLocation(UText<UTF8>(c.expected)));
  }
  // Relies on the last case of the table, "/srv/client/", still being stored, so a case added
  // after it would break these checks.
  EXPECT_EQ(GetEncryptedClientKeyPath(),
            FileLocation("/srv/client/KeyStorage/__EncryptedClientKey.pvk"));
  EXPECT_EQ(GetLegacyClientCACertificatePath(),
            FileLocation("/srv/client/KeyStorage/__ClientCACertLegacy.crt"));
  // An empty setting stays empty and does not become the state root itself.
  EXPECT_TRUE(PathSettingLocation("").IsEmpty());
}

}  // namespace
