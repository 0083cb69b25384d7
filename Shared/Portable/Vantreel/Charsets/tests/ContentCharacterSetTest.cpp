/*
 * Checks which source decides the content charset and which refusals are logged, running the real
 * selection code over fake readers. The fakes answer from two file-level variables, which each
 * test sets before it asks for the name. A log recorder captures the critical channel, so a
 * refused masthead value can be told from one that was merely absent or unknown.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"
#include "Shared/Portable/Vantreel/Charsets/ContentCharacterSet.h"
#include "Shared/Portable/Vantreel/Charsets/Errors.h"
#include "Shared/Portable/Vantreel/Charsets/PmfEncodingSources.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Text/ICUInitialization.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

// The fake sources: a masthead that answers `mastheadCharset` or, when null, throws as a missing
// masthead does; settings that hold only the modules in `settings`.
const char* mastheadCharset = nullptr;
std::map<std::string, std::string> settings;

std::string FakeMastheadCharset() {
  if (mastheadCharset == nullptr) {
    throw MastheadCharsetUnavailable();
  }
  return mastheadCharset;
}

std::string FakeSetting(UText<UTF8> module, UText<UTF8> defaultValue) {
  const auto found = settings.find(module.StdString());
  return found != settings.end() ? found->second : defaultValue.StdString();
}

// The fakes are installed while a test runs; what was there before comes back after it.
class ContentCharacterSetTest : public testing::Test {
 protected:
  // Runs once per test, not per table row, so the loop over the cases sets the same variables
  // again itself.
  void SetUp() override {
    InitializeICU();
    mastheadCharset = nullptr;
    settings.clear();
  }

  // As members, the overrides are in place before SetUp runs and are undone when the fixture is
  // destroyed, even after a failed assertion.
  const ScopedOverride<PmfEncodingSources::MastheadCharsetReader> masthead_{
      &PmfEncodingSources::InstallMastheadCharsetReader, &FakeMastheadCharset};
  const ScopedOverride<PmfEncodingSources::EncodingSettingReader> setting_{
      &PmfEncodingSources::InstallEncodingSettingReader, &FakeSetting};
  LogRecorder log_{kCriticalChannel};
};

TEST_F(ContentCharacterSetTest, TheFirstSourceThatNamesACharsetWins) {
  struct Case {
    const char* name;
    const char* masthead;  // null: no masthead
    std::map<std::string, std::string> settings;
    const char* expected;
    std::size_t criticalLines;
  };
  // Expected names are those after Resolve, hence "latin1" appears as "ISO-8859-1". In
  // PmfSettingOverDeployment, "latin1" is read first and passed as the default for "PmfEncoding",
  // whose own entry "windows-1252" then wins. In UnknownMastheadCharsetIsNotRefused the masthead's
  // name is kept, so the settings are not asked and Resolve falls back to "UTF-8" rather than
  // "ISO-8859-1".
  const Case cases[] = {
      {"NothingConfigured", nullptr, {}, "UTF-8", 0},
      {"DeploymentSetting", nullptr, {{"DeploymentEncoding", "latin1"}}, "ISO-8859-1", 0},
      {"PmfSettingOverDeployment",
       nullptr,
       {{"DeploymentEncoding", "latin1"}, {"PmfEncoding", "windows-1252"}},
       "windows-1252",
       0},
      {"MastheadOverSettings",
       "windows-1252",
       {{"DeploymentEncoding", "latin1"}},
       "windows-1252",
       0},
      {"EmptyMastheadValue", "", {{"DeploymentEncoding", "latin1"}}, "ISO-8859-1", 0},
      {"MastheadCharsetUnknownToICU", "x-not-a-charset", {}, "UTF-8", 0},
      {"UnknownMastheadCharsetIsNotRefused",
       "x-not-a-charset",
       {{"DeploymentEncoding", "latin1"}},
       "UTF-8",
       0},
      {"DeploymentCharsetUnknownToICU",
       nullptr,
       {{"DeploymentEncoding", "x-not-a-charset"}},
       "UTF-8",
       0},
      {"MastheadUTF16Refused", "UTF-16", {}, "UTF-8", 1},
      {"MastheadUTF16RefusedForSettings",
       "UTF-16",
       {{"DeploymentEncoding", "latin1"}},
       "ISO-8859-1",
       1},
      {"MastheadUTF32Refused", "UTF-32", {}, "UTF-8", 1},
      {"MastheadEBCDICRefused", "IBM037", {}, "UTF-8", 1},
      {"MastheadUTF7Refused", "UTF-7", {}, "UTF-8", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mastheadCharset = c.masthead;
    settings = c.settings;
    // Drops the lines of earlier rows, so the count below belongs to this row alone.
    log_.Clear();
    const CharacterSetNames names = CharacterSetNames::Resolve(DeterminePmfEncodingName());
    EXPECT_EQ(names.PmfName(), c.expected);
    EXPECT_EQ(names.PmfNameData().Text(), c.expected);
    EXPECT_EQ(names.DefaultNameData().Text(), "UTF-8");
    const std::vector<std::string> criticalLines = log_.LinesOn(kCriticalChannel);
    // Must be an ASSERT: the check below indexes the first line, which does not exist when the
    // count is wrong.
    ASSERT_EQ(criticalLines.size(), c.criticalLines);
    // Rows that expect a line all have a masthead value, so the null pointer of the other rows is
    // never added to the string.
    if (c.criticalLines != 0) {
      EXPECT_NE(criticalLines[0].find(std::string("\"") + c.masthead + "\""), std::string::npos)
          << criticalLines[0];
    }
  }
}

// ICU opens "UTF-16\n" as UTF-16; the masthead's bytes must not break the log line.
TEST_F(ContentCharacterSetTest, RefusalLineShowsOnlyPrintableBytes) {
  mastheadCharset = "UTF-16\n\x01";
  settings = {{"DeploymentEncoding", "latin1"}};
  // Resolve is not called here, so the setting's own spelling comes back, not ICU's "ISO-8859-1".
  EXPECT_EQ(DeterminePmfEncodingName(), "latin1");
  const std::vector<std::string> criticalLines = log_.LinesOn(kCriticalChannel);
  ASSERT_EQ(criticalLines.size(), 1u);
  EXPECT_NE(criticalLines[0].find("\"UTF-16??\""), std::string::npos) << criticalLines[0];
}

}  // namespace
