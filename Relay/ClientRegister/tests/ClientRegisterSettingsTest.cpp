/*
 * Checks that the client register settings come with the right default, unit and fall-back, that a
 * stored change shows at the next call, and how the stored list location turns into file paths.
 * Each test makes a ScratchDirectory before it stores or reads a setting, which keeps the tests
 * apart. The accessors bring the numeric getters to one signed 64-bit signature, so that a single
 * table can drive them all.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// A failed write is recorded as a fatal failure, but ASSERT_TRUE leaves only this helper: the
// calling test runs on.
void StoreSetting(const char* variable, const char* value) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       variable, value));
}

// The list's location is stored under the machine settings, unlike the values that StoreSetting
// writes under the client settings.
void StoreListLocation(const char* value) {
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       "RegistrationList Location", value));
}

using Accessor = std::function<std::int64_t(const ClientRegisterSettings&)>;
const Accessor kExpiration = [](const ClientRegisterSettings& s) {
  return s.ClientRegistrationExpirationPeriod();
};
const Accessor kBatchDelay = [](const ClientRegisterSettings& s) { return s.BatchDelay(); };
const Accessor kPingPort = [](const ClientRegisterSettings& s) {
  return static_cast<std::int64_t>(s.PingRequestPort());
};
const Accessor kUDPPort = [](const ClientRegisterSettings& s) {
  return static_cast<std::int64_t>(s.UDPMessagePort());
};
const Accessor kDisableChildUDP = [](const ClientRegisterSettings& s) {
  return static_cast<std::int64_t>(s.DisableChildUDPMessages());
};
// Ignores the settings object and calls the shared reader directly, so the 32 expected without a
// stored value is the fall-back passed in here.
const Accessor kMaxRelayPath = [](const ClientRegisterSettings&) {
  return static_cast<std::int64_t>(ReadClientRegisterNumber("MaxRelayPathLength", 32));
};

// Defaults, units (minutes and milliseconds into 64-bit microseconds) and fall-backs of the
// numbers, each on a fresh hive.
TEST(ClientRegisterSettingsTest, NumbersComeWithTheirDefaultsAndUnits) {
  // `stored` is written before the read, and an empty one tests the default. Minutes are
  // multiplied by 60,000,000, so 90 gives 5,400,000,000, already more than 32 bits hold; the
  // largest unsigned 32-bit count of minutes still fits the signed 64-bit result. The ping port
  // case with "0" stores 40000 as UDP port to show that the fall-back follows the stored port and
  // not the default 52311. A stored "2" must read as 1, since the setting is a yes or no.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> stored;
    Accessor read;
    std::int64_t expected;
  } kCases[] = {
      {"ExpirationDefaultIsADay", {}, kExpiration, 86'400'000'000},
      {"ExpirationInMinutes",
       {{"ClientRegistrationExpirationPeriod", "90"}},
       kExpiration,
       5'400'000'000},
      {"ExpirationBeyond32BitsOfMicroseconds",
       {{"ClientRegistrationExpirationPeriod", "4294967295"}},
       kExpiration,
       4'294'967'295LL * 60'000'000},
      {"MalformedExpirationGivesDefault",
       {{"ClientRegistrationExpirationPeriod", "-5"}},
       kExpiration,
       86'400'000'000},
      {"BatchDelayDefaultIsASecond", {}, kBatchDelay, 1'000'000},
      {"BatchDelayInMilliseconds", {{"BatchDelay", "250"}}, kBatchDelay, 250'000},
      {"UDPPortDefault", {}, kUDPPort, 52311},
      {"PingPortDefaultIsTheUDPPort", {}, kPingPort, 52311},
      {"PingPortZeroIsTheUDPPort",
       {{"PingRequestPort", "0"}, {"UDPMessagePort", "40000"}},
       kPingPort,
       40000},
      {"PingPortOfItsOwn",
       {{"PingRequestPort", "41000"}, {"UDPMessagePort", "40000"}},
       kPingPort,
       41000},
      {"DisableChildUDPMessagesDefault", {}, kDisableChildUDP, 0},
      {"DisableChildUDPMessagesAnyNonZero",
       {{"DisableChildUDPMessages", "2"}},
       kDisableChildUDP,
       1},
      {"SharedReaderDefault", {}, kMaxRelayPath, 32},
      {"SharedReaderStored", {{"MaxRelayPathLength", "7"}}, kMaxRelayPath, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop so that no case depends on its place in the table: a UDPMessagePort of
    // 40000 left behind would spoil a default case added after it.
    const ScratchDirectory scratch;
    for (const auto& [variable, value] : c.stored) {
      StoreSetting(variable, value);
    }
    EXPECT_EQ(c.read(ClientRegisterSettings()), c.expected);
  }
}

// Nothing is kept: a value changed between two calls is what the second call answers.
TEST(ClientRegisterSettingsTest, EveryCallReadsTheRegistryAgain) {
  const ScratchDirectory scratch;
  // One object serves all the reads, so values cached when it is made, or at the first read below,
  // would show up as stale answers after the writes.
  const ClientRegisterSettings settings;
  EXPECT_EQ(settings.ParentRelayURL().Text(),
            "http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe");
  EXPECT_EQ(settings.UDPMessagePort(), 52311u);
  StoreSetting("UDPMessagePort", "40000");
  StoreSetting("ParentRelayURL", "http://parent:52311/cgi-bin/qzenterprise/clientregister.exe");
  EXPECT_EQ(settings.UDPMessagePort(), 40000u);
  EXPECT_EQ(settings.ParentRelayURL().Text(),
            "http://parent:52311/cgi-bin/qzenterprise/clientregister.exe");
}

// The list's location is a path setting inside the state root, its folder made when asked for; an
// empty setting puts both files in the state root itself.
TEST(ClientRegisterSettingsTest, LocationsLieInTheStateRootAndTheirFolderIsMade) {
  const ScratchDirectory scratch;
  const ClientRegisterSettings settings;
  const std::string folder =
      scratch.Path("Program Files/Tarvok Enterprise/VYD Server/ClientRegisterData");
  EXPECT_EQ(settings.RegistrationDatabaseLocation(), FileLocation(folder + "/registrationlist.db"));
  // Checked before RegistrationListLocation is called, so the folder has to be there after asking
  // for the database alone.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(settings.RegistrationListLocation(), FileLocation(folder + "/registrationlist.txt"));

  StoreListLocation("");
  // In the state root itself the list's file name has capitals, while the database keeps its
  // lower-case name; on a case-sensitive file system the difference counts.
  EXPECT_EQ(settings.RegistrationListLocation(), scratch.Location("RegistrationList.txt"));
  EXPECT_EQ(settings.RegistrationDatabaseLocation(), scratch.Location("registrationlist.db"));

  // The drive letter is dropped and the backslashes become folder separators, so the path lands in
  // Data/Registrations below the scratch root. The database takes only the folder from the
  // setting: list.txt gives way to registrationlist.db.
  StoreListLocation("D:\\Data\\Registrations\\list.txt");
  EXPECT_EQ(settings.RegistrationDatabaseLocation(),
            scratch.Location("Data/Registrations/registrationlist.db"));
}

TEST(ClientRegisterSettingsTest, ALocationBelowAPlainFileRaises) {
  const ScratchDirectory scratch;
  // A plain file stands where the setting needs a folder, so "plain/below" cannot be made. Both
  // getters make the folder before they answer, hence both must raise.
  WriteFile(scratch.Path("plain"), "not a folder");
  StoreListLocation("plain\\below\\registrationlist.txt");
  EXPECT_THROW(ClientRegisterSettings().RegistrationListLocation(), FileFoundError);
  EXPECT_THROW(ClientRegisterSettings().RegistrationDatabaseLocation(), FileFoundError);
}

}  // namespace
