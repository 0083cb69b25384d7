/*
 * Checks how client settings are read, corrected and written back, and how the two subsection
 * stores keep typed values. The tests run against a ScratchDirectory, under which the machine hive
 * is the file registry/HKEY_LOCAL_MACHINE.reg, so a ScratchDirectory must exist before a setting
 * is touched. Settings are prepared through Store, the typed setters or a hand-written hive file,
 * and then checked through the settings functions and by direct registry reads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/SettingNames.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr RegistryRoot kMachine = RegistryRoot::kLocalMachine;
// The trailing backslash lets a setting name be appended directly to form its key path.
const std::string kSection = "Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\";
constexpr const char* kName = "_VYDRelay_Test_Limit";

// The stored "value" of the test setting, or nullopt when it has none.
std::optional<std::string> StoredValue() {
  CopiedUString<UTF8> text;
  // Only text counts here: a value held as a DWORD, QWORD or binary also gives nullopt, which the
  // test of the file's number forms relies on.
  if (!RegistryReadString(kMachine, kSection + kName, "value", text)) {
    return std::nullopt;
  }
  return text.Text().StdString();
}

// Writes a date in every case but leaves an earlier value in place when given nullopt, so a
// deleted setting needs a hive without that value. The function returns void because the ASSERT
// macros require it, and a failed one leaves only this function, not the test.
void Store(const std::optional<std::string>& value) {
  ASSERT_TRUE(RegistryWriteString(kMachine, kSection + kName, "effective date",
                                  "Wed, 05 Jun 2024 10:00:00 +0200"));
  if (value) {
    ASSERT_TRUE(RegistryWriteString(kMachine, kSection + kName, "value", *value));
  }
}

// One read of a bounded number. `result` is the returned bool and `storedAfter` the text left in
// the store; where it equals `stored`, the text was not corrected.
struct NumberCase {
  const char* name;
  std::optional<std::string> stored;  // nullopt: a deleted setting (a date, no value)
  std::uint32_t minimum, maximum, defaultValue;
  std::uint32_t expected;
  bool result;
  std::optional<std::string> storedAfter;
};

// Leading blanks are accepted, but a trailing one makes the text invalid, so "42 " gives the
// default 7. Numbers outside the range go to the nearer bound, even one too large for 64 bits,
// while "-5" gives the default and not the minimum. For "abc" the default 5 lies below the range
// 10 to 100, and 10 is used. Empty and blank texts give the default yet stay stored as they are.
const NumberCase kNumberCases[] = {
    {"LeadingBlanks", "  42", 0, 100, 7, 42, true, "  42"},
    {"TrailingBlank", "42 ", 0, 100, 7, 7, true, "7"},
    {"AboveMaximum", "250", 0, 100, 7, 100, true, "100"},
    {"Empty", "", 0, 100, 7, 7, true, ""},
    {"BlanksOnly", "   ", 0, 100, 7, 7, true, "   "},
    {"Deleted", std::nullopt, 0, 100, 7, 7, false, std::nullopt},
    {"LettersGiveTheMinimum", "abc", 10, 100, 5, 10, true, "10"},
    {"BelowMinimum", "3", 10, 100, 5, 10, true, "10"},
    {"HugeIsTheMaximum", "99999999999999999999999", 0, 4294967295u, 7, 4294967295u, true,
     "4294967295"},
    {"Sign", "-5", 0, 100, 7, 7, true, "7"},
    {"Zero", "0", 0, 100, 7, 0, true, "0"},
};

TEST(ClientSettingsTest, BoundedNumbersAreCorrectedAndWrittenBack) {
  ScratchDirectory scratch;
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(c.name);
    Store(c.stored);
    // No case expects 12345, so a read that leaves the number untouched fails.
    std::uint32_t number = 12345;
    EXPECT_EQ(ReadClientSettingNumber(kName, number, c.minimum, c.maximum, c.defaultValue),
              c.result);
    EXPECT_EQ(number, c.expected);
    EXPECT_EQ(StoredValue(), c.storedAfter);
    // Dropping the hive file clears the previous value. Without this, the "Deleted" case, for
    // which Store writes only a date, would still find the blanks of the case before it.
    ASSERT_EQ(::unlink(scratch.Path("registry/HKEY_LOCAL_MACHINE.reg").c_str()), 0);
  }
  std::uint32_t number = 12345;
  // A setting that is absent returns false, yet the number is still set to the default.
  EXPECT_FALSE(ReadClientSettingNumber("_VYDRelay_Test_Absent", number, 0, 100, 7));
  EXPECT_EQ(number, 7u);
}

// A corrected value is said in one critical line naming the setting, the stored value and the value
// used; the value written back then reads without a word.
TEST(ClientSettingsTest, ACorrectionIsSaidInOneCriticalLine) {
  ScratchDirectory scratch;
  const std::string prefix = "Setting _VYDRelay_Test_Limit has the value ";
  const struct {
    const char* stored;
    std::string line;  // empty: none
  } cases[] = {
      {"250", prefix + "\"250\", which is not a whole number from 10 to 100: using 100"},
      {"3", prefix + "\"3\", which is not a whole number from 10 to 100: using 10"},
      {"4x", prefix + "\"4x\", which is not a whole number from 10 to 100: using the default 50"},
      {"", prefix + "\"\", which is not a whole number from 10 to 100: using the default 50"},
      {" 42", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(std::string(c.stored));
    // The recorder is made anew for each case and after Store, so it holds only the lines of the
    // two reads below.
    const LogRecorder log{kCriticalChannel};
    std::uint32_t number = 0;
    ReadClientSettingNumber(kName, number, 10, 100, 50);
    // After "250" the first read has left "100", which is valid the second time. An empty text is
    // not rewritten, so there the single expected line shows that a repeated read of the same bad
    // value stays silent.
    ReadClientSettingNumber(kName, number, 10, 100, 50);
    if (c.line.empty()) {
      EXPECT_THAT(log.LinesOn(kCriticalChannel), IsEmpty());
    } else {
      EXPECT_THAT(log.LinesOn(kCriticalChannel), ElementsAre(c.line));
    }
  }
}

// A number is read from the hive's own number forms too, which stay as the admin wrote them unless
// corrected; a value of a type no number takes is said once and reads as absent.
TEST(ClientSettingsTest, ANumberIsReadFromTheFormsTheFileHolds) {
  const std::string prefix = "Setting _VYDRelay_Test_Limit has the value ";
  const struct {
    const char* name;
    const char* data;  // after "value"= in the file
    std::uint32_t expected;
    bool result;
    std::optional<std::string> storedAfter;  // as text
    std::string said;                        // empty: nothing
  } cases[] = {
      {"DWord", "dword:0000002a", 42, true, std::nullopt, ""},
      {"QWord", "hex(b):2a,00,00,00,00,00,00,00", 42, true, std::nullopt, ""},
      {"DWordAboveMaximum", "dword:000000fa", 100, true, "100",
       prefix + "\"250\", which is not a whole number from 0 to 100: using 100"},
      {"Binary", "hex:2a", 7, false, std::nullopt,
       prefix + "\"hex:2a\", which is not a whole number from 0 to 100: using the default 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is made inside the loop, so each case starts from its own hive file.
    ScratchDirectory scratch;
    // The hive file is written by hand here, without the registry functions, so its folder has to
    // be made first.
    std::filesystem::create_directory(scratch.Path("registry"));
    WriteFile(scratch.Path("registry/HKEY_LOCAL_MACHINE.reg"),
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + kSection + kName +
                  "]\n\"value\"=" + c.data + "\n");
    const LogRecorder log{kCriticalChannel};
    // The second read must give the same number and result and add no line: for the DWORD of 250
    // it reads the corrected "100", for the binary value the same bytes again.
    for (int read = 0; read < 2; ++read) {
      std::uint32_t number = 12345;
      EXPECT_EQ(ReadClientSettingNumber(kName, number, 0, 100, 7), c.result);
      EXPECT_EQ(number, c.expected);
    }
    EXPECT_EQ(StoredValue(), c.storedAfter);
    if (c.said.empty()) {
      EXPECT_THAT(log.LinesOn(kCriticalChannel), IsEmpty());
    } else {
      EXPECT_THAT(log.LinesOn(kCriticalChannel), ElementsAre(c.said));
    }
  }
}

// A boolean follows the rules of a number bounded by 0 and 1: "5" is brought down to 1 and reads
// as true, while "x" is no number and gives the default, which is written back as "0" or "1".
TEST(ClientSettingsTest, BooleansAreNumbersOfZeroOrOne) {
  ScratchDirectory scratch;
  const struct {
    const char* stored;
    bool defaultValue;
    bool expected;
    const char* storedAfter;
  } cases[] = {{"1", false, true, "1"},
               {"5", false, true, "1"},
               {"x", false, false, "0"},
               {"x", true, true, "1"},
               {"0", true, false, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(std::string(c.stored));
    // Starting from the opposite of the expected value makes a read that never sets the flag fail.
    bool flag = !c.expected;
    ReadClientSettingBool(kName, flag, c.defaultValue);
    EXPECT_EQ(flag, c.expected);
    EXPECT_EQ(StoredValue(), std::string(c.storedAfter));
  }
  bool flag = false;
  ReadClientSettingBool("_VYDRelay_Test_Absent", flag, true);
  EXPECT_TRUE(flag);
}

TEST(ClientSettingsTest, TheClientSectionStoresTypedValuesAsText) {
  ScratchDirectory scratch;
  SubsectionStore& settings = ClientSettings();
  // This is the largest unsigned 64-bit number, so it shows that the text does not pass through a
  // signed type.
  ASSERT_TRUE(settings.SetNumber64("_VYDRelay_T_Big", 18446744073709551615u));
  ASSERT_TRUE(settings.SetSignedNumber64("_VYDRelay_T_Negative", -5));
  ASSERT_TRUE(settings.SetBool("_VYDRelay_T_On", true));
  ASSERT_TRUE(settings.SetPath("_VYDRelay_T_Folder", FileLocation("/srv/data")));
  ASSERT_TRUE(settings.SetStringRaw("_VYDRelay_T_Two", "2"));
  bool found = false;
  EXPECT_EQ(settings.GetNumber64("_VYDRelay_T_Big", found, 0), 18446744073709551615u);
  EXPECT_TRUE(found);
  CopiedUString<UTF8> text;
  ASSERT_TRUE(ReadClientSettingString("_VYDRelay_T_Negative", text));
  // The decimal of the 64 bits of -5 is 2^64 - 5, which ends in 611 where the largest number ends
  // in 615.
  EXPECT_EQ(text, UText<UTF8>("18446744073709551611"));
  // That text is above the signed maximum 9223372036854775807, so the plain signed read does not
  // find it; with kAcceptUnsigned it is read as unsigned and its bits give -5 again.
  EXPECT_EQ(settings.GetSignedNumber64("_VYDRelay_T_Negative", found, 0), 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(
      settings.GetSignedNumber64("_VYDRelay_T_Negative", found, SubsectionStore::kAcceptUnsigned),
      -5);
  EXPECT_TRUE(found);
  EXPECT_TRUE(settings.GetBool("_VYDRelay_T_On", found));
  // The same text "2" is no boolean but is a valid number, so whether it is found depends on the
  // type asked for.
  EXPECT_FALSE(settings.GetBool("_VYDRelay_T_Two", found));
  EXPECT_FALSE(found);
  EXPECT_EQ(settings.GetNumber("_VYDRelay_T_Two", found), 2u);
  EXPECT_EQ(settings.GetPath("_VYDRelay_T_Folder", found), FileLocation("/srv/data"));
  EXPECT_TRUE(settings.Flush());
  // SetStringRaw wrote no date; the typed setters did.
  EXPECT_FALSE(RegistryReadString(kMachine, kSection + "_VYDRelay_T_Two", "effective date", text));
  EXPECT_TRUE(RegistryReadString(kMachine, kSection + "_VYDRelay_T_On", "effective date", text));
  EXPECT_EQ(ReadSettingWithDefault(settings, "_VYDRelay_T_Missing", "fallback"),
            UText<UTF8>("fallback"));
  // The type of the default selects the type read: text above, a number here. The stored 2 wins
  // over the default 9.
  EXPECT_EQ(ReadSettingWithDefault(settings, "_VYDRelay_T_Two", 9u), 2u);
}

TEST(ClientSettingsTest, TheGatherServiceSubsectionStoresTypedValues) {
  ScratchDirectory scratch;
  SubsectionStore& store = GatherServiceSubsectionStore();
  const std::string key = "Software\\Tarvok\\Dazovevari Ruruvo\\GatherService";
  ASSERT_TRUE(store.SetNumber("Count", 7));
  ASSERT_TRUE(store.SetSignedNumber64("Offset", -2));
  ASSERT_TRUE(store.SetBool("Enabled", true));
  ASSERT_TRUE(store.SetString("Name", "relay"));
  ASSERT_TRUE(store.SetPath("Folder", FileLocation("mirror")));
  std::uint32_t dword = 0;
  // Reading the key directly shows that the number is held as a DWORD, which a read through the
  // store alone would not prove.
  ASSERT_TRUE(RegistryReadDWORD(kMachine, key, "Count", dword));
  EXPECT_EQ(dword, 7u);
  bool found = false;
  EXPECT_EQ(store.GetSignedNumber64("Offset", found, 0), -2);
  EXPECT_TRUE(found);
  // A 64-bit read takes a DWORD only when asked to.
  EXPECT_EQ(store.GetNumber64("Count", found, 0), 0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(store.GetNumber64("Count", found, SubsectionStore::kAcceptDWORD), 7u);
  EXPECT_TRUE(found);
  EXPECT_TRUE(store.GetBool("Enabled", found));
  // The flag starts as true so that the false expected below can only come from GetString.
  bool flag = true;
  EXPECT_EQ(store.GetString("Name", found, &flag), UText<UTF8>("relay"));
  EXPECT_FALSE(flag);
  // The relative path was stored as "mirror" and comes back as a location inside the scratch
  // directory.
  EXPECT_EQ(store.GetPath("Folder", found), FileLocation(scratch.Path("mirror")));
  EXPECT_EQ(ReadSettingWithDefault(store, "Missing", 4u), 4u);
  EXPECT_EQ(ReadSettingWithDefault(store, "Name", "x"), UText<UTF8>("relay"));
  ASSERT_TRUE(store.SetString("Empty", ""));
  // An empty text gives an empty location and not the scratch directory itself, and still counts
  // as found.
  EXPECT_EQ(store.GetPath("Empty", found), FileLocation());
  EXPECT_TRUE(found);
}

}  // namespace
