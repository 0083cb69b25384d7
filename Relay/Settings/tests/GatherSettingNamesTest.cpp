/*
 * Checks the table of client settings against a second, hand-written list of the same settings.
 * Number, Flag and Text flatten the three kinds of table entry into one Row form, TableRows
 * collects them, and the test looks up each documented row by name and compares the whole row. The
 * expected values are written out as literals, so an edit to a name, bound or default in the table
 * fails here until the list is changed too.
 */
#include "Relay/Settings/GatherSettingNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One client setting as the gather code reads it: its name, reader, bounds and default (the text
// of a flag's default is "0" or "1"; a text has neither bounds nor a default here).
struct Row {
  // The members after the reader have initialisers so that a text setting can be listed as just
  // its name and "string"; its numbers are then 0, which is what Text produces.
  std::string name;
  std::string reader;
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
  std::uint32_t defaultValue = 0;
};

// EXPECT_EQ needs this to compare rows. A member added to Row must be added here as well, or
// differences in it go unnoticed.
bool operator==(const Row& a, const Row& b) {
  return a.name == b.name && a.reader == b.reader && a.minimum == b.minimum &&
         a.maximum == b.maximum && a.defaultValue == b.defaultValue;
}

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name << " " << row.reader << " " << row.minimum << ".." << row.maximum << " default "
      << row.defaultValue;
}

Row Number(const GatherNumberSetting& s) {
  return {s.name.StdString(), "number", s.minimum, s.maximum, s.defaultValue};
}
// A flag has no bounds of its own in the table, so 0 and 1 are supplied here; kCheckInternetFlag
// becomes "bool", 0, 1, 1.
Row Flag(const GatherFlagSetting& s) {
  return {s.name.StdString(), "bool", 0, 1, s.defaultValue ? 1u : 0u};
}
Row Text(UText<UTF8> name) { return {name.StdString(), "string", 0, 0, 0}; }

// Every client setting of the one table.
std::vector<Row> TableRows() {
  using namespace GatherSettingNames;
  // Listed by hand, since C++ cannot enumerate the constants of a namespace. A documented setting
  // left out here is found 0 times and fails the test.
  return {Number(kCacheLimitMB), Number(kDiffCacheLimitMB), Number(kLimitBytesPerSecond),
          Number(kDynamicThrottleEnabled), Number(kDynamicThrottleMaxBytesPerSecond),
          Number(kDynamicThrottleMinBytesPerSecond), Number(kDynamicThrottlePercentage),
          Number(kInactivityTimeout), Number(kMaxDownloadJobs), Number(kRetryLimit),
          Number(kRetryMinutes), Number(kNumVersionsToServe), Number(kNumWebUIVersionsToServe),
          Number(kIndexerWaitTime), Number(kLogGatherFailedAsError), Flag(kCheckInternetFlag),
          Flag(kCheckParentFlag), Flag(kHasHashIndex), Flag(kHasSha1Index), Flag(kHasUrlIndex),
          Flag(kUseDownloadService), Flag(kUseUrlMoniker), Flag(kRefreshGatherOnFileError),
          Text(kThrottleGroup), Text(kHashIndexPath), Text(kSha1IndexPath), Text(kUrlIndexPath),
          Text(kIndexerTriggerPath), Text(kParentRelayURL)};
}

// The descriptors the relay reads, as the product documents them, each found once in the table
// with the same reader, bounds and default.
TEST(GatherSettingNamesTest, EveryDescriptorIsInTheTableOnceWithItsValues) {
  // Spelled as a number instead of using kNoUpperBound, so that a change to that constant shows up
  // as a mismatch.
  constexpr std::uint32_t kMax = 4294967295u;
  // The order differs from the table's and does not matter, because rows are matched by name.
  const Row documented[] = {
      {"_VYDGather_Download_CacheLimitMB", "number", 0, kMax, 1024},
      {"_VYDGather_Download_DiffCacheLimitMB", "number", 0, kMax, 4},
      {"_VYDGather_Download_CheckInternetFlag", "bool", 0, 1, 1},
      {"_VYDGather_Download_CheckParentFlag", "bool", 0, 1, 1},
      {"_VYDGather_Download_LimitBytesPerSecond", "number", 0, kMax, 0},
      {"_VYDGather_Download_DynamicThrottleEnabled", "number", 0, kMax, 0},
      {"_VYDGather_Download_DynamicThrottleMaxBytesPerSecond", "number", 0, kMax, kMax},
      {"_VYDGather_Download_DynamicThrottleMinBytesPerSecond", "number", 0, kMax, 0},
      {"_VYDGather_Download_DynamicThrottlePercentage", "number", 0, 100, 0},
      {"_VYDGather_Download_ThrottleGroup", "string"},
      {"_VYDGather_Download_InactivityTimeout", "number", 0, kMax, 30},
      {"_VYDGather_Download_MaxDownloadJobs", "number", 0, kMax, kMax},
      {"_VYDGather_Download_RetryLimit", "number", 0, kMax, 5},
      {"_VYDGather_Download_RetryMinutes", "number", 0, kMax, 10},
      {"_VYDGather_Download_NumVersionsToServe", "number", 0, kMax, 7},
      {"_VYDGather_Download_NumWebUIVersionsToServe", "number", 0, kMax, 1},
      {"_VYDGather_Download_HasHashIndex", "bool", 0, 1, 0},
      {"_VYDGather_Download_HasSha1Index", "bool", 0, 1, 0},
      {"_VYDGather_Download_HashIndexPath", "string"},
      {"_VYDGather_Download_Sha1IndexPath", "string"},
      {"_VYDGather_Download_HasUrlIndex", "bool", 0, 1, 0},
      {"_VYDGather_Download_UrlIndexPath", "string"},
      {"_VYDGather_Indexer_TriggerPath", "string"},
      {"_VYDGather_Indexer_WaitTime", "number", 0, kMax, 32},
      {"_VYDGather_Comm_ParentRelayURL", "string"},
      {"_VYDGather_Comm_UseDownloadService", "bool", 0, 1, 0},
      {"_VYDGather_Comm_UseUrlMoniker", "bool", 0, 1, 1},
      {"_VYDGather_Log_GatherFailedAsError", "number", 0, kMax, 1},
      {"_VYDGather_RefreshGatherOnFileError", "bool", 0, 1, 0},
  };
  const std::vector<Row> table = TableRows();
  for (const Row& row : documented) {
    // Adds the setting's name to each failure below; the count check alone would report only two
    // numbers.
    SCOPED_TRACE(row.name);
    int found = 0;
    for (const Row& entry : table) {
      // Matching on the name alone separates the failures: a wrong bound, default or reader still
      // counts as found and is reported as a row mismatch, while a misspelt name leaves the count
      // at 0 and a repeated one raises it to 2.
      if (entry.name == row.name) {
        ++found;
        EXPECT_EQ(entry, row);
      }
    }
    EXPECT_EQ(found, 1);
  }
  // These constants are not client setting names: one is a default text and two name values of the
  // service subsection. They have no Row, so their spelling is checked directly.
  EXPECT_EQ(GatherSettingNames::kDefaultThrottleGroup.StdString(), "ipaddress");
  EXPECT_EQ(GatherSettingNames::kConnectivityTestResult.StdString(), "ConnectivityTestResult");
  EXPECT_EQ(GatherSettingNames::kDownloadMirrorURL.StdString(), "DownloadMirror URL");
}

}  // namespace
