/*
 * Runs MigrateRegistrationTextList against a scratch state root and checks what it leaves behind:
 * the critical log lines, the rows in the registration database and the fate of the legacy text
 * file. A fixture test that needs a legacy list writes it before the call, because the migration
 * does its whole work in that one call. The same two sample lines serve the file tests, so their
 * expected rows can be compared from test to test. The last test calls the line parser directly
 * and needs no files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/LegacyRegistration.h"
#include "Relay/ClientRegister/MigrateRegistrationTextList.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "tests/fakes/Relay/RegistrationTestSupport.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The four required fields alone: ComputerID 7, the address, field 3 and the time in seconds. In
// the row the absent optional fields become 0 for the parent and the flags, and NULL for subnet,
// MAC and versions.
constexpr char kPlainLine[] = "7\t10.1.2.3\t0\t1700000000";
// Seventeen fields, the empty ones holding places: 42 is field 9, the subnet field 14, the MAC
// field 15. The last two flags change places on the way to the row: the line ends in forwarder 1,
// proxy 0, while kColumns asks for IsProxyDevice before IsWakeOnLANForwarder, giving "8|42|1|0|1".
constexpr char kRelayLine[] =
    "8\tRelay:10.1.2.4\t0\t1700000000\t\t\t\t1\t42\t\t\t\t\t10.1.0.0/16\t00-11-22-33-44-55\t1\t0";
// The order makes the rows comparable by position with ElementsAre. Rows() passes the number of
// these columns, 11, so a column added here must be counted there too.
constexpr char kColumns[] =
    "select ComputerID, ParentID, IsRelay, IsProxyDevice, IsWakeOnLANForwarder, IPAddress, Subnet, "
    "MACAddress, ClientVersion, RelayVersion, RegistrationTime from COMPUTER_REGISTRATIONS order "
    "by ComputerID";

// A fresh state root whose settings are absent: the legacy list and the database at their default
// locations.
class MigrateRegistrationTextListTest : public ::testing::Test {
 protected:
  std::string ListPath() const { return settings.RegistrationListLocation().Text().StdString(); }
  std::vector<std::string> Rows() const {
    return QueryRows(settings.RegistrationDatabaseLocation(), kColumns, 11);
  }

  // Declared before the settings, so it is constructed first and destroyed last: the root is there
  // for as long as the settings are.
  ScratchDirectory scratch;
  ClientRegisterSettings settings;
};

TEST_F(MigrateRegistrationTextListTest, WithoutALegacyFileOnlyTheDatabaseIsPrepared) {
  LogCapture log{kCriticalChannel};
  MigrateRegistrationTextList(settings);
  EXPECT_THAT(log.Lines(), IsEmpty());
  // Opened directly rather than through the registration list, so the schema compared is what the
  // migration itself left in the file.
  SQLite::Database database = SQLite::OpenDatabase(settings.RegistrationDatabaseLocation(),
                                                   kNoTimeLimit, UncountedTestRoom());
  EXPECT_EQ(SQLite::GetSchemaText(database).Text(), kRegistrationSchemaV2);
  EXPECT_THAT(Rows(), IsEmpty());
}

TEST_F(MigrateRegistrationTextListTest, EveryLineMigratesAndTheFileIsDeleted) {
  // Computer 7 comes twice, first with 10.9.9.9. The lines end in "\r\n", and the time is the last
  // field of the short ones, so a "\r" not taken off would land in the number.
  WriteFile(ListPath(), std::string("7\t10.9.9.9\t0\t1600000000\r\n") + kPlainLine + "\r\n\r\n" +
                            kRelayLine + "\r\n");
  LogCapture log{kCriticalChannel};
  MigrateRegistrationTextList(settings);
  EXPECT_THAT(log.Lines(), ElementsAre("critical: Migrating registration list",
                                       "critical: Registration list migration complete"));
  // The later line of a computer counts, an empty line is nothing; versions stay NULL.
  EXPECT_THAT(Rows(), ElementsAre("7|0|0|0|0|10.1.2.3|NULL|NULL|NULL|NULL|1700000000",
                                  "8|42|1|0|1|10.1.2.4|10.1.0.0/16|00-11-22-33-44-55|NULL|NULL|"
                                  "1700000000"));
  EXPECT_FALSE(std::filesystem::exists(ListPath()));
}

TEST_F(MigrateRegistrationTextListTest, AUTF16FileWithItsMarkMigratesAlike) {
  const std::string text = std::string(kPlainLine) + "\n" + kRelayLine;  // no break at the end
  // The little-endian byte order mark. Each character is ASCII, so its UTF-16 unit is its own byte
  // followed by a zero: '7' becomes 37 00. The zero is appended as a char, since appending the
  // literal "\0" would add nothing.
  std::string utf16 = "\xff\xfe";
  for (const char c : text) {
    utf16 += c;
    utf16 += '\0';
  }
  WriteFile(ListPath(), utf16);
  MigrateRegistrationTextList(settings);
  EXPECT_THAT(Rows(), ElementsAre("7|0|0|0|0|10.1.2.3|NULL|NULL|NULL|NULL|1700000000",
                                  "8|42|1|0|1|10.1.2.4|10.1.0.0/16|00-11-22-33-44-55|NULL|NULL|"
                                  "1700000000"));
  EXPECT_FALSE(std::filesystem::exists(ListPath()));
}

// An empty file still counts as a list: both log lines appear and the file goes, whereas without a
// file nothing is logged.
TEST_F(MigrateRegistrationTextListTest, AnEmptyFileIsDeleted) {
  WriteFile(ListPath(), "");
  LogCapture log{kCriticalChannel};
  MigrateRegistrationTextList(settings);
  EXPECT_THAT(log.Lines(), ElementsAre("critical: Migrating registration list",
                                       "critical: Registration list migration complete"));
  EXPECT_FALSE(std::filesystem::exists(ListPath()));
  EXPECT_THAT(Rows(), IsEmpty());
}

// Lines that cannot be read are reported, the others migrate, and the file is kept aside under a
// name of its own so that nothing unmigrated is lost; an older copy makes way.
TEST_F(MigrateRegistrationTextListTest, InvalidLinesAreReportedAndTheFileIsKeptAside) {
  const std::string emptyTime = "9\t10.1.2.9\t0\t";
  const std::string hostBits = "10\t10.1.2.10\t0\t1700000000\t\t\t\t\t\t\t\t\t\t10.1.0.1/16";
  WriteFile(ListPath(), emptyTime + "\n" + kPlainLine + "\n" + hostBits + "\n");
  const std::string keptAside = ListPath() + ".migrated";
  WriteFile(keptAside, "older");
  LogCapture log{kCriticalChannel};
  MigrateRegistrationTextList(settings);
  // The reports follow the order of the file and quote each line without its break.
  EXPECT_THAT(log.Lines(), ElementsAre("critical: Migrating registration list",
                                       "critical: Invalid line in registration list file " +
                                           ListPath() + ": " + emptyTime,
                                       "critical: Invalid line in registration list file " +
                                           ListPath() + ": " + hostBits,
                                       "critical: Registration list migration complete"));
  EXPECT_THAT(Rows(), ElementsAre("7|0|0|0|0|10.1.2.3|NULL|NULL|NULL|NULL|1700000000"));
  EXPECT_FALSE(std::filesystem::exists(ListPath()));
  // The whole file is kept, including the line that did migrate, and nothing of "older" remains.
  EXPECT_EQ(ReadFile(keptAside), emptyTime + "\n" + kPlainLine + "\n" + hostBits + "\n");
}

TEST_F(MigrateRegistrationTextListTest, AnUnreadableLegacyPathEndsStartUpAndStaysInPlace) {
  // A directory at the list's path exists but cannot be read as a file.
  std::filesystem::create_directories(ListPath());
  EXPECT_THROW(MigrateRegistrationTextList(settings), FilePermissionError);
  EXPECT_TRUE(std::filesystem::is_directory(ListPath()));
  // The query finds its table, so the database was already prepared when the exception was raised.
  EXPECT_THAT(Rows(), IsEmpty());
}

// Each field by its parser: the required four always, the optional ones only when not empty.
TEST(LegacyRegistrationTest, LinesParseFieldByField) {
  const LegacyRegistration relay = ParseRegistrationTextLine(kRelayLine);
  EXPECT_EQ(relay.computerID, 8u);
  EXPECT_EQ(relay.address, IPAddress(UText<UTF8>("10.1.2.4")));
  EXPECT_EQ(relay.registrationTimeSeconds, 1'700'000'000u);
  EXPECT_TRUE(relay.isRelay);
  EXPECT_EQ(relay.parentID, 42u);
  EXPECT_EQ(IPSubnet::Format(*relay.subnet).Text(), "10.1.0.0/16");
  EXPECT_EQ(relay.macAddress, 0x001122334455u);
  EXPECT_TRUE(relay.isWakeOnLANForwarder);
  EXPECT_FALSE(relay.isProxyDevice);

  // Eighteen fields: the one past the seventeenth is ignored. Field 6 holds 6 and reads as true,
  // so a flag is any number but 0; field 11 holds the largest 64-bit value; the empty field 14
  // leaves the subnet without a value.
  const LegacyRegistration full = ParseRegistrationTextLine(
      "1\t::1\t3\t4\t5\t6\t7\t0\t9\t10\t18446744073709551615\t12\t13\t\t\t0\t1\textra");
  EXPECT_EQ(full.address, IPAddress(UText<UTF8>("::1")));
  EXPECT_EQ(full.field11, 18'446'744'073'709'551'615u);
  EXPECT_TRUE(full.field6);
  EXPECT_FALSE(full.isRelay);
  EXPECT_TRUE(full.isProxyDevice);
  EXPECT_FALSE(full.subnet.has_value());

  // Each line breaks one rule and is otherwise readable. EXPECT_THROW also accepts derived types,
  // so a parser may raise a more specific exception.
  for (const char* bad : {
           "\t10.1.2.3\t0\t1",                                 // no ComputerID
           "1\t\t0\t1",                                        // no address
           "1\t10.1.2.3\t\t1",                                 // empty field 3
           "1\t10.1.2.3\t0\t4294967296",                       // time beyond 32 bits
           "1\tRelay:x\t0\t1",                                 // no address after the prefix
           "1\t10.1.2.3\t0\t1\t\t\t\tyes",                     // a flag that is no number
           "1\t10.1.2.3\t0\t1\t\t\t\t\t\t\t\t\t\t\t00-11-22",  // a short MAC
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseRegistrationTextLine(bad), NonDumpableException);
  }
}

}  // namespace
