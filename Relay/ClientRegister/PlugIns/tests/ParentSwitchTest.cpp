#include "Relay/ClientRegister/PlugIns/ParentSwitch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Relay/ClientRegister/PlugIns/Errors.h"
#include "Relay/ClientRegister/PlugIns/tests/FakeUploadManager.h"
#include "Relay/ClientRegister/PlugIns/tests/ScriptedParentSettingWriter.h"
#include "Relay/Interfaces/UploadParentSwitch.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ParentComputerIDRecord.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

struct SettingName {
  const char* application;
  const char* module;
  const char* variable;
};
const SettingName kWritten[] = {
    {"Dazovevari Ruruvo", "ClientRegister", "ParentRelayURL"},
    {"VYDRelay", "PostResults", "ParentRelayURL"},
    {"VYDGather", "Comm", "ParentRelayURL"},
    {"VYDRelay", "UploadManager", "ParentRelayHost"},
};

// The four settings as stored, "(absent)" for a missing one.
std::vector<std::string> StoredSettings() {
  std::vector<std::string> values;
  for (const SettingName& name : kWritten) {
    CopiedUString<UTF8> text("(absent)");
    ReadConfigurationString(kClientSettings, name.application, name.module, name.variable, text);
    values.push_back(text.Text().StdString());
  }
  return values;
}

class ParentSwitchTest : public ::testing::Test {
 protected:
  ScratchDirectory root;
  // The upload manager the switch pauses; none unless a test sets it.
  UploadParentSwitch* uploads = nullptr;
};

TEST_F(ParentSwitchTest, WritesTheThreeURLsWithTheirPathsAndTheHostUnchanged) {
  struct Case {
    const char* parent;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {"http://R:52311",
       {"http://R:52311/cgi-bin/qzenterprise/clientregister.exe",
        "http://R:52311/cgi-bin/qzenterprise/PostResults.exe",
        "http://R:52311/cgi-bin/qzenterprise/VYDGatherMirror.exe", "http://R:52311"}},
      // A path of its own is replaced, not appended to; the query stays.
      {"https://relay.test:8080/old/path?x=1",
       {"https://relay.test:8080/cgi-bin/qzenterprise/clientregister.exe?x=1",
        "https://relay.test:8080/cgi-bin/qzenterprise/PostResults.exe?x=1",
        "https://relay.test:8080/cgi-bin/qzenterprise/VYDGatherMirror.exe?x=1",
        "https://relay.test:8080/old/path?x=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    SwitchParentRelay(c.parent, uploads);
    EXPECT_EQ(StoredSettings(), c.stored);
  }
}

TEST_F(ParentSwitchTest, RefusesAParentWithoutSchemeOrHostBeforeWritingAnything) {
  for (const char* parent : {"relay.test", "", "http://", "/cgi-bin/x"}) {
    SCOPED_TRACE(parent);
    EXPECT_THROW(SwitchParentRelay(parent, uploads), UnusableParentURL);
    EXPECT_EQ(StoredSettings(), std::vector<std::string>(4, "(absent)"));
  }
}

// A failing write puts back what the earlier writes replaced, an absent value included, and the
// upload manager is not touched.
TEST_F(ParentSwitchTest, AFailingWriteRestoresTheOldValues) {
  FakeUploadManager manager;
  uploads = &manager;
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                       "ParentRelayURL", "http://old/clientregister.exe"));
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager",
                                       "ParentRelayHost", "http://old"));
  const std::vector<std::string> before = StoredSettings();
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    ScriptedParentSettingWriter writer;
    writer.FailWrite(failing);
    EXPECT_THROW(SwitchParentRelay("http://new:52311", uploads, &writer), ParentSettingWriteFailed);
    EXPECT_EQ(StoredSettings(), before);
  }
  EXPECT_TRUE(manager.Events().empty());
}

TEST_F(ParentSwitchTest, PausesTheUploadManagerWhileItsHostIsSet) {
  FakeUploadManager manager;
  uploads = &manager;
  SwitchParentRelay("http://new:52311", uploads);
  EXPECT_EQ(manager.Events(),
            (std::vector<std::string>{"pause 30", "host http://new:52311", "resumed"}));
}

TEST_F(ParentSwitchTest, LogsTheChangeOnlyWhenASettingChanged) {
  LogManagerRecording log({kCriticalChannel});
  SwitchParentRelay("http://new:52311", uploads);
  SwitchParentRelay("http://new:52311", uploads);
  // The user information of a parent URL may hold a password: the line leaves it out.
  SwitchParentRelay("http://relay:secret@other:52311", uploads);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Parent relay changed to http://new:52311 by the local client",
                                      "Parent relay changed to http://other:52311 by the local "
                                      "client"}));
}

// A switch forgets no parent's ComputerID: a switch back to a parent met before finds the one
// first met there, and the new parent keeps its own (made when the registration was forwarded to
// it).
TEST_F(ParentSwitchTest, KeepsTheRecordOfEveryParent) {
  const auto record = [](UText<UTF8> url, std::uint64_t computerID) {
    ASSERT_TRUE(RecordParentComputerIDOnFirstUse(url, computerID, [](UText<UTF8>) {
                  return true;
                }).recordedNow);
  };
  record("https://old:52311", 1010);
  SwitchParentRelay("http://user:pw@old:52311/cgi-bin/x", uploads);
  EXPECT_EQ(RecordedParentComputerID("https://old:52311"), 1010u);
  {
    ScriptedParentSettingWriter writer;
    writer.FailWrite(ScriptedParentSettingWriter::kEveryWrite);
    EXPECT_THROW(SwitchParentRelay("http://new:52311", uploads, &writer), ParentSettingWriteFailed);
  }
  EXPECT_EQ(RecordedParentComputerID("https://old:52311"), 1010u);
  SwitchParentRelay("http://new:52311", uploads);
  EXPECT_EQ(RecordedParentComputerID("https://old:52311"), 1010u);
  record("https://new:52311", 2020);
  SwitchParentRelay("https://new:52311", uploads);
  EXPECT_EQ(RecordedParentComputerID("https://new:52311"), 2020u);
  SwitchParentRelay("http://old:52311", uploads);
  EXPECT_EQ(RecordedParentComputerID("https://old:52311"), 1010u);
}

TEST_F(ParentSwitchTest, ReadsTheClientsConfiguredParent) {
  EXPECT_EQ(ReadRelayControlServer1().Text().StdString(), "");
  ASSERT_TRUE(WriteConfigurationString(kUnderscoredClientSettings, "Relay", "Control", "Server1",
                                       "http://configured:52311"));
  EXPECT_EQ(ReadRelayControlServer1().Text().StdString(), "http://configured:52311");
}

}  // namespace
