/*
 * Checks how a masthead record is turned into its summary, one table row at a time. The loop
 * builds a fresh record for each row, lets the row's fill change it, passes it to
 * MakeMastheadSummary and hands the result to the row's check. No file or signature is involved,
 * since the rows set the header fields directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/MastheadSummary.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

// One row of the table: fill runs first on a record that has only its update period set, and check
// then sees the summary made from it. The name goes into the trace, so a failure tells which row
// it came from.
struct SummaryCase {
  const char* name;
  std::function<void(MastheadRecord&)> fill;
  std::function<void(const MastheadSummary&)> check;
};

TEST(MastheadSummaryTest, EachFieldFollowsItsHeader) {
  StartOpenSSLForTest();
  const SummaryCase cases[] = {
      {"NoActionLockInitialIsModeOneWithZeroMinutes", [](MastheadRecord&) {},
       [](const MastheadSummary& s) {
         EXPECT_EQ(s.actionLockInitialMode, 1);
         EXPECT_EQ(s.actionLockMinutes, 0);
       }},
      {"OffIsModeTwoKeepingFiveMinutes",
       [](MastheadRecord& r) { r.headers.actionLockInitial.Assign("Off"); },
       [](const MastheadSummary& s) {
         // The minutes stay at 5 even though the mode is 2, unlike a record without the header,
         // which gives mode 1 and 0 minutes.
         EXPECT_EQ(s.actionLockInitialMode, 2);
         EXPECT_EQ(s.actionLockMinutes, 5);
       }},
      {"SecondsGiveWholeMinutes",
       [](MastheadRecord& r) { r.headers.actionLockInitial.Assign("3600"); },
       [](const MastheadSummary& s) {
         EXPECT_EQ(s.actionLockInitialMode, 1);
         // The header counts seconds: 3600 / 60 = 60 minutes. The next row shows that a remainder
         // is dropped, as 90 seconds give 1.
         EXPECT_EQ(s.actionLockMinutes, 60);
       }},
      {"NinetySecondsAreOneMinute",
       [](MastheadRecord& r) { r.headers.actionLockInitial.Assign("90"); },
       [](const MastheadSummary& s) { EXPECT_EQ(s.actionLockMinutes, 1); }},
      {"ControllerCaseMatters",
       [](MastheadRecord& r) { r.headers.actionLockController.Assign("Client"); },
       [](const MastheadSummary& s) { EXPECT_EQ(s.actionLockController, 0); }},
      {"ControllerClient",
       [](MastheadRecord& r) { r.headers.actionLockController.Assign("client"); },
       [](const MastheadSummary& s) { EXPECT_EQ(s.actionLockController, 1); }},
      {"GatherURLWithoutPortGivesTheDefault",
       [](MastheadRecord& r) { r.headers.gatherURL.Assign("http://site.test/actionsite"); },
       [](const MastheadSummary& s) { EXPECT_EQ(s.port, 52311); }},
      {"GatherURLPort",
       [](MastheadRecord& r) { r.headers.gatherURL.Assign("http://site.test:8080/actionsite"); },
       [](const MastheadSummary& s) { EXPECT_EQ(s.port, 8080); }},
      {"OneOmitSiteGivesNone",
       [](MastheadRecord& r) { r.headers.actionLockOmitSite.Assign("A"); },
       [](const MastheadSummary& s) { EXPECT_EQ(s.actionLockOmitSite.Text().StdString(), ""); }},
      {"ThreeOmitSitesGiveTheSecond",
       [](MastheadRecord& r) {
         // A and B stand in the list and C in the single field. The summary is expected to take B,
         // not the single field's value; with only the single field filled, as in the row above,
         // it is empty.
         r.headers.actionLockOmitSites = {CopiedUString<UTF8>("A"), CopiedUString<UTF8>("B")};
         r.headers.actionLockOmitSite.Assign("C");
       },
       [](const MastheadSummary& s) { EXPECT_EQ(s.actionLockOmitSite.Text().StdString(), "B"); }},
      {"TwoWeeksIsPositionEight",
       [](MastheadRecord& r) { r.headers.updateFrequency = PeriodFromName("Two Weeks"); },
       [](const MastheadSummary& s) { EXPECT_EQ(s.updateFrequencyIndex, 8); }},
      {"AnUnknownPeriodIsADay",
       [](MastheadRecord& r) { r.headers.updateFrequency = PeriodFromName("fortnight"); },
       [](const MastheadSummary& s) { EXPECT_EQ(s.updateFrequencyIndex, 5); }},
      {"EmptyCharsetsTakeTheDefaults", [](MastheadRecord&) {},
       [](const MastheadSummary& s) {
         // This value comes from the argument the loop passes to MakeMastheadSummary, while the
         // report character set falls back to utf-8 without being given one.
         EXPECT_EQ(s.pmfCharset.Text().StdString(), "windows-1252");
         EXPECT_EQ(s.reportCharset.Text().StdString(), "utf-8");
         EXPECT_FALSE(s.signatureSHA1Disabled);
         EXPECT_FALSE(s.downloadSHA1Disabled);
       }},
      {"SHA256AloneDisablesDownloadSHA1",
       [](MastheadRecord& r) { r.headers.downloadHashAlgorithmsText = "sha256"; },
       [](const MastheadSummary& s) {
         // The two lists are judged apart: a download list without sha1 leaves the signature flag
         // false, and the row above shows that having no list text disables neither.
         EXPECT_TRUE(s.downloadSHA1Disabled);
         EXPECT_FALSE(s.signatureSHA1Disabled);
       }},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    MastheadRecord record;
    // Set before fill runs, so a row that names a period of its own replaces this one.
    record.headers.updateFrequency = PeriodFromName("Day");
    c.fill(record);
    c.check(MakeMastheadSummary(record, "windows-1252"));
  }
}

}  // namespace
