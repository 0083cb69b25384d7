/*
 * Exercises the settings layer by writing values to a registry kept as text files under a scratch
 * directory and reading them back. A setting is addressed by kind, application, module and
 * variable, and the kind decides the hive, the key and how a number is stored. The setting objects
 * start from the default they are given and take the stored value when it is usable. To show that
 * a result came from the store and not from an object's memory, tests read again through a new
 * object with a different default. A ScratchDirectory has to exist before the first registry
 * access, and a LogRecorder before the reads whose messages are checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Charsets/PmfEncodingSources.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Settings/ClientEncodingSetting.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber64.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr RegistryRoot kMachine = RegistryRoot::kLocalMachine;
// Ends in a backslash so that a joined name can be appended directly, as in _VYDRelay_M_T.
constexpr const char* kClient = "Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\";

// One address and the place it must map to. A null keyPath also means that
// BuildConfigurationLocation must return false, and valueName is null with it.
struct LocationCase {
  // Not limited to the named kinds: rows with 5 and -1 check values that have no location.
  SettingStoreKind kind;
  const char* application;
  const char* module;
  const char* variable;
  const char* keyPath;  // null: no location
  // The client kinds put the variable into the key and store under the fixed name "value"; the
  // machine and user kinds use the variable itself as the value name.
  const char* valueName;
};

// An empty module shows how the kinds differ. Client keys join the parts with underscores, so App,
// "" and Var give _App__Var with two underscores in a row. Machine keys use path levels, and there
// the empty level is dropped, leaving Software\Tarvok\Dazovevari Ruruvo.
const LocationCase kLocationCases[] = {
    {kClientSettings, "VYDRelay", "HTTPServer", "PortNumber",
     "Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\_VYDRelay_HTTPServer_PortNumber",
     "value"},
    {kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "ProxyUser",
     "Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\_Dazovevari Ruruvo_ClientRegister_"
     "ProxyUser",
     "value"},
    {kUnderscoredClientSettings, "Relay", "Control", "Server1",
     "Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\__Relay_Control_Server1", "value"},
    {kClientSettings, "App", "", "Var",
     "Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\_App__Var", "value"},
    {kMachineSettings, "Dazovevari Ruruvo", "", "wwwRootFolder",
     "Software\\Tarvok\\Dazovevari Ruruvo", "wwwRootFolder"},
    {kMachineSettings, "DididaririRaderi", "GlobalOptions", "ComputerId",
     "Software\\Tarvok\\DididaririRaderi\\GlobalOptions", "ComputerId"},
    {kUserSettings, "App", "Mod", "Var", "Software\\Tarvok\\App\\Mod", "Var"},
    {5, "App", "Mod", "Var", nullptr, nullptr},
    {-1, "App", "Mod", "Var", nullptr, nullptr},
};

// Each kind reads from exactly the place its location names, in the hive of its kind.
TEST(ConfigurationTest, EachKindAddressesItsKeyAndValue) {
  // One registry serves all rows, which works because no two rows share a key and value name.
  ScratchDirectory scratch;
  for (const LocationCase& c : kLocationCases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.application + "/" + c.module);
    // The marker text shows that a refused kind leaves both output strings as they were.
    CopiedUString<UTF8> keyPath("untouched");
    CopiedUString<UTF8> valueName("untouched");
    const bool built =
        BuildConfigurationLocation(c.kind, c.application, c.module, c.variable, keyPath, valueName);
    // Stops the test on a mismatch, since the checks further down would otherwise use a row's null
    // pointers.
    ASSERT_EQ(built, c.keyPath != nullptr);
    if (!built) {
      EXPECT_EQ(keyPath, UText<UTF8>("untouched"));
      // Reading a kind without a location gives the default and does not raise; writing one does
      // raise, as a later test checks.
      EXPECT_EQ(ConfigurationString(c.kind, c.application, c.module, c.variable, "dflt").Value(),
                UText<UTF8>("dflt"));
      continue;
    }
    EXPECT_EQ(keyPath, UText<UTF8>(c.keyPath));
    EXPECT_EQ(valueName, UText<UTF8>(c.valueName));
    // Kind 0 belongs to the current user's hive; the other kinds with a location share the
    // machine's hive.
    const RegistryRoot hive = c.kind == 0 ? RegistryRoot::kCurrentUser : kMachine;
    // The key path is stored as its own data, so a read that strayed to another row's key would
    // return a different text.
    ASSERT_TRUE(RegistryWriteString(hive, c.keyPath, c.valueName, c.keyPath));
    EXPECT_EQ(ConfigurationString(c.kind, c.application, c.module, c.variable, "dflt").Value(),
              UText<UTF8>(c.keyPath));
  }
}

TEST(ConfigurationTest, AKindTwoNumberIsStoredAsText) {
  ScratchDirectory scratch;
  // Nothing is stored yet, so the object keeps its default of 52311.
  ConfigurationNumber port(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", 52311);
  EXPECT_EQ(port.Value(), 52311);
  port.Write(7);
  EXPECT_EQ(port.Value(), 7);
  // Looks into the hive file itself, so a wrong format that writer and reader happened to agree on
  // would still fail.
  EXPECT_NE(ReadFile(scratch.Path("registry/HKEY_LOCAL_MACHINE.reg"))
                .find("[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\"
                      "_VYDRelay_HTTPServer_PortNumber]\n\"value\"=\"7\"\n"),
            std::string::npos);
  std::uint32_t bytes = 0;
  // With a null buffer the call reports just the size of the stored text.
  EXPECT_TRUE(RegistryQueryString(
      kMachine, std::string(kClient) + "_VYDRelay_HTTPServer_PortNumber", "value", nullptr, bytes));
  // One byte for the digit 7 and one for the terminating NUL.
  EXPECT_EQ(bytes, 2u);
  // The default here is 1, so a result of 7 can come from the store alone.
  EXPECT_EQ(ConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", 1).Value(),
            7);
  // The 32 bits of a negative number are written as unsigned decimal text and read back.
  port.Write(-1);
  CopiedUString<UTF8> text;
  // Reads the same place as text to see the stored digits before any conversion to a signed
  // number.
  ReadConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", text);
  EXPECT_EQ(text, UText<UTF8>("4294967295"));
  EXPECT_EQ(ConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", 1).Value(),
            -1);
}

// A refused write must leave the object unchanged: it goes on answering 4 after the attempt to
// write 8.
TEST(ConfigurationTest, NumbersThatCannotBeWrittenRaiseAndKeepTheirValue) {
  ScratchDirectory scratch;
  // The two kinds refuse for different reasons: the underscored client kind has a location but
  // takes no numbers, while 5 has no location at all.
  for (SettingStoreKind kind : {kUnderscoredClientSettings, 5}) {
    SCOPED_TRACE(kind);
    ConfigurationNumber number(kind, "VYDRelay", "M", "N", 4);
    EXPECT_EQ(number.Value(), 4);
    EXPECT_THROW(number.Write(8), ConfigurationNumberWriteError);
    EXPECT_EQ(number.Value(), 4);
    ConfigurationString text(kind, "VYDRelay", "M", "N", "d");
    if (kind == 5) {
      EXPECT_THROW(text.Write("x"), ConfigurationStringWriteError);
      EXPECT_EQ(text.Value(), UText<UTF8>("d"));
    }
  }
  // A hive the relay may not write refuses every write.
  std::filesystem::create_directory(scratch.Path("registry"));
  // The hive file is put in place by hand, with this header, before the write that must be
  // refused.
  WriteFile(scratch.Path("registry/HKEY_LOCAL_MACHINE.reg"), "REGEDIT4\n");
  ConfigurationString text(kMachineSettings, "VYDRelay", "M", "N", "d");
  EXPECT_THROW(text.Write("x"), ConfigurationStringWriteError);
  EXPECT_EQ(text.Value(), UText<UTF8>("d"));
}

struct NumberCase {
  const char* stored;
  // Signed, while the stored digits are unsigned. 2147483648 is 0x80000000 and so reads as
  // INT32_MIN; 4294967295 has all 32 bits set and reads as -1; 4294967296 needs a 33rd bit and is
  // refused.
  std::int32_t expected;
};

// Kind-2 numbers are strict unsigned decimal text; anything else keeps the default (99).
const NumberCase kNumberCases[] = {
    {"0005", 5}, {" 5", 99}, {"5 ", 99},         {"+5", 99},         {"-5", 99},
    {"0x5", 99}, {"", 99},   {"4294967296", 99}, {"4294967295", -1}, {"2147483648", INT32_MIN},
};

TEST(ConfigurationTest, KindTwoNumbersReadOnlyDigits) {
  ScratchDirectory scratch;
  // Each row overwrites the same setting. No accepted row yields 99, so that result means the text
  // was refused.
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "M", "N", c.stored));
    EXPECT_EQ(ConfigurationNumber(kClientSettings, "VYDRelay", "M", "N", 99).Value(), c.expected);
  }
  // The 64-bit reader follows the same digit rule with a higher limit: 18446744073709551616 is 2
  // to the power 64, one more than fits.
  for (const char* stored : {"12a", "a", "18446744073709551616", ""}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "M", "N64", stored));
    EXPECT_EQ(ConfigurationNumber64(kClientSettings, "VYDRelay", "M", "N64", 77).Value(), 77);
  }
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "M", "N64", "18446744073709551615"));
  // The largest value that fits has all 64 bits set, which is -1 as a signed number.
  EXPECT_EQ(ConfigurationNumber64(kClientSettings, "VYDRelay", "M", "N64", 77).Value(), -1);
}

// A stored number that is not used says so in one critical line: the setting as an admin names it,
// the value as stored (kept to one line and 64 bytes), the range and the default that stays. An
// absent setting, or a good one, says nothing.
TEST(ConfigurationTest, ABadNumberKeepsTheDefaultAndSaysSo) {
  ScratchDirectory scratch;
  // A client setting is named by its joined name alone, without the key path in front of it.
  const std::string setting = "Setting _VYDRelay_M_N has the value ";
  const std::string anyUInt32 = ", which is not a whole number from 0 to 4294967295: using the ";
  const struct {
    // Raw bytes, which the message does not repeat as they are: the newline and 0x7F show as
    // question marks, and the last row's 65 bytes are cut to 63 and followed by three dots.
    std::string stored;
    // The bounds apply to the unsigned value, before conversion: 4294967295 passes
    // kAnyUInt32Setting and then becomes -1.
    NumberSettingRange range;
    std::int32_t expected;
    std::string line;  // empty: none
  } cases[] = {
      {"7", {1, 10}, 7, ""},
      {"", {1, 10}, 99, setting + "\"\", which is not a whole number from 1 to 10: using the default 99"},
      {"4294967295", kAnyUInt32Setting, -1, ""},
      {"0",
       {1, 10},
       99,
       setting + "\"0\", which is not a whole number from 1 to 10: using the "
                 "default 99"},
      {"70000",
       {1, 65535},
       99,
       setting + "\"70000\", which is not a whole number from 1 to "
                 "65535: using the default 99"},
      {"44713.5", kAnyUInt32Setting, 99, setting + "\"44713.5\"" + anyUInt32 + "default 99"},
      {"-1", kAnyUInt32Setting, 99, setting + "\"-1\"" + anyUInt32 + "default 99"},
      {"a\nb\x7f", kAnyUInt32Setting, 99, setting + "\"a?b?\"" + anyUInt32 + "default 99"},
      // Cut before the character that would be split at 64 bytes.
      {std::string(63, '1') + "\xC3\xA9", kAnyUInt32Setting, 99,
       setting + "\"" + std::string(63, '1') + "...\"" + anyUInt32 + "default 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "M", "N", c.stored));
    // Created anew for each row, so the lines checked below belong to this row's read.
    const LogRecorder log{kCriticalChannel};
    // Carries the default in and the result out. A refused value leaves it at 99, which is also
    // the default the message quotes.
    std::int32_t number = 99;
    ReadConfigurationNumber(kClientSettings, "VYDRelay", "M", "N", number, c.range);
    EXPECT_EQ(number, c.expected);
    if (c.line.empty()) {
      EXPECT_THAT(log.LinesOn(kCriticalChannel), IsEmpty());
    } else {
      EXPECT_THAT(log.LinesOn(kCriticalChannel), ElementsAre(c.line));
    }
  }
  // Kinds 0 and 1 name the key and the value; a 64-bit setting has the 64-bit range.
  ASSERT_TRUE(RegistryWriteDWORD(kMachine, "Software\\Tarvok\\App\\M", "Port", 70000));
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "M", "N64", "18446744073709551616"));
  // Collects the lines of both reads below, which are then compared in the order of the reads.
  const LogRecorder log{kCriticalChannel};
  std::int32_t port = 52311;
  // 70000 fits a DWORD but lies above the port range, so a typed value is range-checked just like
  // a text.
  ReadConfigurationNumber(kMachineSettings, "App", "M", "Port", port, kListeningPortSetting);
  EXPECT_EQ(port, 52311);
  EXPECT_EQ(ConfigurationNumber64(kClientSettings, "VYDRelay", "M", "N64", 77).Value(), 77);
  EXPECT_THAT(log.LinesOn(kCriticalChannel),
              ElementsAre("Setting Software\\Tarvok\\App\\M\\Port has the value \"70000\", which "
                          "is not a whole number from 1 to 65535: using the default 52311",
                          "Setting _VYDRelay_M_N64 has the value \"18446744073709551616\", which "
                          "is not a whole number from 0 to 18446744073709551615: using the "
                          "default 77"));
}

// The port as an admin may write it in the hive file: a text or the hive's own number forms are
// taken; a value of any other form is named once, as the file holds it, however often it is read
// (the server and the status task both read the port), and the default stays.
TEST(ConfigurationTest, APortIsReadFromEveryFormTheFileHolds) {
  const std::string line = "Setting _VYDRelay_HTTPServer_PortNumber has the value \"";
  const std::string range = "\", which is not a whole number from 1 to 65535: using the default 52311";
  // 53303 is 0xD037: dword: spells it as one hexadecimal number, hex(b): as bytes with the lowest
  // first. The plain hex: row holds the same two bytes and is still refused, because of its form.
  // 0x00011170 is 70000, above 65535.
  const struct {
    const char* name;
    const char* data;  // after "value"= in the file
    std::int32_t port;
    std::string said;  // empty: nothing
  } cases[] = {
      {"Text", R"("53303")", 53303, ""},
      {"DWord", "dword:0000d037", 53303, ""},
      {"QWord", "hex(b):37,d0,00,00,00,00,00,00", 53303, ""},
      {"DWordOutOfRange", "dword:00011170", 52311, line + "dword:00011170" + range},
      {"Binary", "hex:37,d0", 52311, line + "hex:37,d0" + range},
      {"ExpandString", "hex(2):35,00,33,00,00,00", 52311, line + "hex(2):35,00,33,00,00,00" + range},
      {"Letters", R"("abc")", 52311, line + "abc" + range},
      {"Empty", R"("")", 52311, line + range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so the hive file holds nothing but the value under test.
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch.Path("registry"));
    // Written as file text, not through the registry functions, to control the exact form of the
    // value.
    WriteFile(scratch.Path("registry/HKEY_LOCAL_MACHINE.reg"),
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + std::string(kClient) +
                  "_VYDRelay_HTTPServer_PortNumber]\n\"value\"=" + c.data + "\n");
    const LogRecorder log{kCriticalChannel};
    // The second read must give the same port and add no second line.
    for (int read = 0; read < 2; ++read) {
      std::int32_t port = 52311;
      ReadConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", port,
                              kListeningPortSetting);
      EXPECT_EQ(port, c.port);
    }
    if (c.said.empty()) {
      EXPECT_THAT(log.LinesOn(kCriticalChannel), IsEmpty());
    } else {
      EXPECT_THAT(log.LinesOn(kCriticalChannel), ElementsAre(c.said));
    }
  }
}

// The relay reads its settings before its log runs, when lines go to stderr, and again after: a bad
// value is said once in each place, however often it is read there.
TEST(ConfigurationTest, ABadValueIsSaidOnceWhereverLinesGo) {
  ScratchDirectory scratch;
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", "abc"));
  // The name only labels a failure. Both passes make the same reads of the same stored value, each
  // with its own recorder.
  for (const char* place : {"stderr", "log"}) {
    SCOPED_TRACE(place);
    const LogRecorder log{kCriticalChannel};
    for (int read = 0; read < 3; ++read) {
      std::int32_t port = 52311;
      ReadConfigurationNumber(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", port,
                              kListeningPortSetting);
    }
    // Three reads give one line, and the second pass gets its line although the first already
    // reported the value.
    EXPECT_EQ(log.LinesOn(kCriticalChannel).size(), 1u);
  }
}

// Kinds 0 and 1 read only their typed values, never a text.
TEST(ConfigurationTest, NumbersOfKindsZeroAndOneAreNotReadFromText) {
  ScratchDirectory scratch;
  // The same text goes into both hives, so the default of 3 below shows a refusal and not a
  // missing value.
  ASSERT_TRUE(RegistryWriteString(kMachine, "Software\\Tarvok\\App\\M", "Text", "5"));
  ASSERT_TRUE(
      RegistryWriteString(RegistryRoot::kCurrentUser, "Software\\Tarvok\\App\\M", "Text", "5"));
  EXPECT_EQ(ConfigurationNumber(kMachineSettings, "App", "M", "Text", 3).Value(), 3);
  EXPECT_EQ(ConfigurationNumber(kUserSettings, "App", "M", "Text", 3).Value(), 3);

  ConfigurationNumber number(kMachineSettings, "App", "M", "Number", 3);
  number.Write(-2);
  std::uint32_t dword = 0;
  // Reads the raw DWORD: -2 is stored as its 32-bit pattern, 0xFFFFFFFE.
  ASSERT_TRUE(RegistryReadDWORD(kMachine, "Software\\Tarvok\\App\\M", "Number", dword));
  EXPECT_EQ(dword, 0xFFFFFFFEu);
  EXPECT_EQ(ConfigurationNumber(kMachineSettings, "App", "M", "Number", 3).Value(), -2);
  // The write above went to the machine's hive, so the user kind still finds nothing.
  EXPECT_EQ(ConfigurationNumber(kUserSettings, "App", "M", "Number", 3).Value(), 3);
  // A 64-bit number of this kind is eight binary bytes, lowest first, so 01 to 08 read as
  // 0x0807060504030201.
  ASSERT_TRUE(RegistryWriteBinary(kMachine, "Software\\Tarvok\\App\\M", "Big",
                                  "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(ConfigurationNumber64(kMachineSettings, "App", "M", "Big", 3).Value(),
            0x0807060504030201);
  // Nine bytes are refused outright, not cut to the first eight.
  ASSERT_TRUE(RegistryWriteBinary(kMachine, "Software\\Tarvok\\App\\M", "TooBig", "123456789", 9));
  EXPECT_EQ(ConfigurationNumber64(kMachineSettings, "App", "M", "TooBig", 3).Value(), 3);
}

TEST(ConfigurationTest, TextsAreCutAtTheirFirstNulAndEmptyTextsCount) {
  ScratchDirectory scratch;
  const std::string key = std::string(kClient) + "_VYDRelay_M_T";
  // The length is passed because the data holds zeros. Its eight bytes are two-byte units, low
  // byte first: a, b, NUL, c. Reading stops at the NUL and gives "ab".
  ASSERT_TRUE(RegistrySetString(kMachine, key, "value", "a\0b\0\0\0c\0", 8, false));
  EXPECT_EQ(ConfigurationString(kClientSettings, "VYDRelay", "M", "T", "d").Value(),
            UText<UTF8>("ab"));
  // A stored empty text is a value like others and must win over the default d.
  ASSERT_TRUE(RegistryWriteString(kMachine, key, "value", ""));
  EXPECT_EQ(ConfigurationString(kClientSettings, "VYDRelay", "M", "T", "d").Value(),
            UText<UTF8>(""));
  ConfigurationString text(kClientSettings, "VYDRelay", "M", "T", "d");
  // The argument comes from the very object being written, so Write must cope with being handed
  // its own value.
  text.Write(text.Value());
  // Text outside ASCII must survive both in the object and through the store, as the two checks
  // below show.
  text.Write("\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(text.Value(), UText<UTF8>("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(ConfigurationString(kClientSettings, "VYDRelay", "M", "T", "d").Value(),
            UText<UTF8>("\xC3\xA9t\xC3\xA9"));
}

// The character-set start-up reads its client setting once the settings reader is installed.
TEST(ConfigurationTest, TheEncodingSettingIsReadFromTheClientSettings) {
  ScratchDirectory scratch;
  // The reader is shared state, set without an object, so the override stands before the install
  // to confine it to this test.
  const ScopedOverride<PmfEncodingSources::EncodingSettingReader> restored(
      &PmfEncodingSources::InstallEncodingSettingReader, nullptr);
  InstallClientEncodingSettingReader();
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDClient", "DeploymentEncoding",
                                       "IANAName", "windows-1252"));
  // The setting's name serves as the module, under application VYDClient with variable IANAName.
  EXPECT_EQ(PmfEncodingSources::ReadEncodingSetting("DeploymentEncoding", ""), "windows-1252");
  // Nothing is stored for this name, so the fallback passed in comes back.
  EXPECT_EQ(PmfEncodingSources::ReadEncodingSetting("PmfEncoding", "utf-8"), "utf-8");
}

}  // namespace
