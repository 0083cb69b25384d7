/*
 * Checks how PostResultsConfiguration turns stored settings into directories, limits, timeouts and
 * report names. A fixture puts a storage folder in a scratch directory and builds configurations
 * over one set of options and one fake certificate source. Tests write settings before or after
 * construction to tell values read at each call from values fixed when the configuration is built.
 * Others follow the numbered names across the collection and carbon copy directories, and compare
 * the intake form with the display form.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Relay/ReportUpload/Intake/PostResultsCollectionDirectoryWriter.h"
#include "Relay/ReportUpload/Intake/ReportGroupCommitter.h"
#include "Relay/ReportUpload/Store/PostResultsConfiguration.h"
#include "Relay/ReportUpload/Store/tests/ReportKeyTestSupport.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/OpenSSL/CipherLengths.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/Interfaces/FakeReportCertificate.h"

namespace {

// A failed ASSERT_TRUE returns from this helper only; the calling test records the failure and
// goes on.
void SetRelaySetting(const char* variable, const char* text) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "PostResults", variable, text));
}
void SetMachineNumber(const char* value, std::int32_t number) {
  ASSERT_TRUE(WriteConfigurationNumber(kMachineSettings, "Dazovevari Ruruvo", "PostResults", value,
                                       number));
}
void SetMachineText(const char* value, const std::string& text) {
  ASSERT_TRUE(
      WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "PostResults", value, text));
}

// A server storage folder in the scratch root, with the key directory inside it.
struct ConfigurationFixture {
  // StoragePath has to be written before Make is called, because constructing a configuration
  // without it throws MissingRegistrySetting.
  ConfigurationFixture() {
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", scratch.Path("storage")));
  }
  std::string Buffer() const { return scratch.Path("storage/ZolverData/BufferDir"); }
  // Each call builds a new configuration over the same options and masthead, so one test can
  // compare a configuration built before a setting changed with one built after.
  PostResultsConfiguration Make(
      PostResultsConfiguration::Use use = PostResultsConfiguration::Use::kIntake) {
    return PostResultsConfiguration(options, masthead, use);
  }

  ScratchDirectory scratch;
  ReportSettings options;
  FakeReportCertificate masthead;
};

TEST(PostResultsConfigurationTest, DirectoriesComeFromTheGatherOptions) {
  ConfigurationFixture fixture;
  PostResultsConfiguration configuration = fixture.Make();
  EXPECT_EQ(configuration.GetCollectionDirectory().Text().StdString(), fixture.Buffer());
  // Nothing in the test creates these folders: building the intake form makes the buffer, the fast
  // buffer and the key directory.
  EXPECT_TRUE(std::filesystem::is_directory(fixture.Buffer()));
  EXPECT_TRUE(
      std::filesystem::is_directory(fixture.scratch.Path("storage/ZolverData/FastBufferDir")));
  EXPECT_TRUE(std::filesystem::is_directory(fixture.scratch.Path("storage/Encryption Keys")));
  EXPECT_EQ(configuration.GetTemporaryDirectory().Text().StdString(),
            fixture.Buffer() + "/TemporaryDir");
  // The forwarding directory numbers its own names, and with nothing in it the first is 1.
  EXPECT_EQ(configuration.NextForwardingLocation().Text().StdString(),
            fixture.Buffer() + "/ForwardingBufferDir/0000000000000001");
  EXPECT_EQ(configuration.GetEncryptionCipher(), AES256CBCCipher());
  // Construction accounts for this one read; none of the getters above adds another.
  EXPECT_EQ(fixture.masthead.reads, 1);
}

// No fixture here, so StoragePath is not written.
TEST(PostResultsConfigurationTest, MissingStoragePathFailsConstruction) {
  const ScratchDirectory scratch;
  ReportSettings options;
  EXPECT_THROW(PostResultsConfiguration(options, ReportCertificateSource::None()),
               MissingRegistrySetting);
}

// One row: the relay setting to write, if any, and the getter whose result it should change.
struct NumberCase {
  const char* name;
  const char* variable;
  const char* text;  // null: absent
  std::function<std::uint64_t(PostResultsConfiguration&)> get;
  std::uint64_t expected;
};

TEST(PostResultsConfigurationTest, SettingsAreReadAtEveryCall) {
  // Time settings are in seconds and the getters answer in microseconds, so "10" gives 10,000,000
  // and the absent post timeout gives 600 seconds. 4294967295 is the largest unsigned 32-bit
  // value; read as signed it would not survive. The absent query size limit gives 1,048,576 bytes,
  // which is 1 MiB.
  const NumberCase cases[] = {
      {"TimeLimitInMicroseconds", "ResultTimeLimit", "10",
       [](PostResultsConfiguration& c) { return c.GetResultTimeLimit(); }, 10'000'000},
      {"TimeLimitDefault", "ResultTimeLimit", nullptr,
       [](PostResultsConfiguration& c) { return c.GetResultTimeLimit(); }, 3'000'000},
      {"PostTimeoutDefault", "PostTimeoutSeconds", nullptr,
       [](PostResultsConfiguration& c) { return c.GetPostTimeout(); }, 600'000'000},
      {"SizeLimitIsUnsigned", "ResultSizeLimit", "4294967295",
       [](PostResultsConfiguration& c) { return c.GetResultSizeLimit(); }, 4'294'967'295},
      {"QuerySizeLimitDefault", "QueryResultSizeLimit", nullptr,
       [](PostResultsConfiguration& c) { return c.GetQueryResultSizeLimit(); }, 1'048'576},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The second row expects the default of the variable the first row set, so the rows depend on
    // a new fixture starting without the settings of the one before.
    ConfigurationFixture fixture;
    PostResultsConfiguration configuration = fixture.Make();
    if (c.text != nullptr) {
      SetRelaySetting(c.variable, c.text);  // after construction: read at the call
    }
    EXPECT_EQ(c.get(configuration), c.expected);
  }
  ConfigurationFixture fixture;
  PostResultsConfiguration configuration = fixture.Make();
  EXPECT_EQ(configuration.GetBufferDirectoryMaxCount(), 10000u);
  // The stored number is signed and the count is unsigned, so -1 comes back as 4,294,967,295, in
  // effect no limit.
  SetMachineNumber("BufferDirectoryMaxCount", -1);
  EXPECT_EQ(configuration.GetBufferDirectoryMaxCount(), 4'294'967'295u);
  SetRelaySetting("ParentRelayURL", "http://parent:52311/");
  EXPECT_EQ(configuration.GetParentRelayURL().Text().StdString(), "http://parent:52311/");
}

// Unlike the settings above, this one is fixed at construction: the configuration built while the
// setting was 0 still answers 0 after it becomes 20, and only the next one built sees 20 seconds.
// The zero is kept as a value and not replaced by the 300-second default.
TEST(PostResultsConfigurationTest, RequestTimeoutIsReadOnce) {
  ConfigurationFixture fixture;
  EXPECT_EQ(fixture.Make().GetRequestTimeout(), 300'000'000);
  SetMachineNumber("TimeoutSeconds", 0);
  PostResultsConfiguration configuration = fixture.Make();
  SetMachineNumber("TimeoutSeconds", 20);
  EXPECT_EQ(configuration.GetRequestTimeout(), 0);
  EXPECT_EQ(fixture.Make().GetRequestTimeout(), 20'000'000);
}

// The first report comes after every name of the carbon copy directory, in both directories.
TEST(PostResultsConfigurationTest, CarbonCopyNamesContinueTheCollection) {
  ConfigurationFixture fixture;
  std::filesystem::create_directories(fixture.scratch.Path("cc"));
  // Names are hexadecimal, so 10 is followed by 11. The collection directory is empty and by
  // itself would start at 1, which could collide with names already in the copy directory.
  WriteFile(fixture.scratch.Path("cc/0000000000000010"), "older copy");
  SetMachineText("CarbonCopyPath", fixture.scratch.Path("cc/"));
  PostResultsConfiguration configuration = fixture.Make();
  std::filesystem::create_directories(configuration.GetTemporaryDirectory().Text().StdString());
  ReportGroupCommitter committer;
  WriteRoom::Uncounted room;
  PostResultsCollectionDirectoryWriter writer(committer, room);
  const std::string report = "a plain report";
  ConstDataReader reader(report);
  // The transfer runs the receiver from OpenReport to its end; the report is in both directories
  // once it returns, with no further call on the writer.
  TransferData(reader, writer.OpenReport(configuration, false));
  EXPECT_EQ(FilesIn(fixture.Buffer()),
            (std::map<std::string, std::string>{{"0000000000000011", "a plain report"}}));
  EXPECT_EQ(FilesIn(fixture.scratch.Path("cc")).at("0000000000000011"), "a plain report");
}

TEST(PostResultsConfigurationTest, RawCarbonCopyDirectoryFollowsItsSetting) {
  ConfigurationFixture fixture;
  PostResultsConfiguration configuration = fixture.Make();
  // With no path set there is no location at all, so callers must test the result before using it.
  EXPECT_FALSE(configuration.NextRawCarbonCopyLocation());
  SetRelaySetting("RawCarbonCopyPath", fixture.scratch.Path("raw1").c_str());
  EXPECT_EQ(configuration.NextRawCarbonCopyLocation()->Text().StdString(),
            fixture.scratch.Path("raw1/0000000000000001"));
  // Bound to the first path until the setting is seen empty.
  std::filesystem::create_directories(fixture.scratch.Path("raw2"));
  WriteFile(fixture.scratch.Path("raw2/0000000000000020"), "older body");
  SetRelaySetting("RawCarbonCopyPath", fixture.scratch.Path("raw2").c_str());
  // The setting already names raw2, yet the count goes on in raw1.
  EXPECT_EQ(configuration.NextRawCarbonCopyLocation()->Text().StdString(),
            fixture.scratch.Path("raw1/0000000000000002"));
  SetRelaySetting("RawCarbonCopyPath", "");
  // This call matters beyond its result: it is where the empty setting is seen and raw1 is let go.
  // Without it the next request would still answer from raw1.
  EXPECT_FALSE(configuration.NextRawCarbonCopyLocation());
  SetRelaySetting("RawCarbonCopyPath", fixture.scratch.Path("raw2").c_str());
  // Binding to raw2 scans it first, so the name follows the 20 already there.
  EXPECT_EQ(configuration.NextRawCarbonCopyLocation()->Text().StdString(),
            fixture.scratch.Path("raw2/0000000000000021"));
  // Copies of query bodies do not follow RawCarbonCopyPath, which is still set here.
  EXPECT_FALSE(configuration.NextQueryRawCarbonCopyLocation());
}

TEST(PostResultsConfigurationTest, WindowsPathsLieUnderTheStateRoot) {
  ConfigurationFixture fixture;
  PostResultsConfiguration configuration = fixture.Make();
  const std::string root = MachineStateRoot().Text().StdString();
  // Backslashes or slashes, with or without one at the end, name the same directory: the drive
  // letter is dropped and the rest is put under the state root. The configuration already exists,
  // so each pass also shows that the path is read at the call.
  for (const char* text : {"C:\\cc\\", "C:\\cc", "C:/cc/"}) {
    SCOPED_TRACE(text);
    SetMachineText("CarbonCopyPath", text);
    ASSERT_TRUE(configuration.GetCarbonCopyDirectory());
    EXPECT_EQ(configuration.GetCarbonCopyDirectory()->Text().StdString(), root + "/cc");
  }
  // An empty path means no carbon copy directory, not the state root itself.
  SetMachineText("CarbonCopyPath", "");
  EXPECT_FALSE(configuration.GetCarbonCopyDirectory());
}

// The diagnostics page's form scans no names and loads no keys or certificate.
TEST(PostResultsConfigurationTest, DisplayFormLoadsNothing) {
  ConfigurationFixture fixture;
  PostResultsConfiguration configuration = fixture.Make(PostResultsConfiguration::Use::kDisplay);
  EXPECT_EQ(fixture.masthead.reads, 0);
  // The intake form creates this folder, so its absence shows that the key store was not loaded.
  EXPECT_FALSE(std::filesystem::exists(fixture.scratch.Path("storage/Encryption Keys")));
  EXPECT_EQ(configuration.GetCollectionDirectory().Text().StdString(), fixture.Buffer());
  // With no scan there is no number known to be free, so asking for a name is refused instead of
  // starting at 1 over existing reports. The directory path and the key list still answer, the
  // latter with an empty list.
  EXPECT_THROW(configuration.NextCollectionLocation(), RequirementFailure);
  EXPECT_TRUE(configuration.GetDecryptionKeys().IsEmpty());
}

}  // namespace
