/*
 * Condenses a masthead record into the plain values of a MastheadSummary. MakeMastheadSummary
 * starts from the struct's defaults and overwrites them field by field from the headers, turning
 * names into numbers through the two tables below. A period name becomes an index by way of
 * PeriodFromName, which has the masthead's own period maker convert it to microseconds for
 * comparison.
 */
#include "Relay/GatherService/Masthead/MastheadSummary.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "Relay/GatherService/Masthead/MastheadPeriodMaker.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// The position is the value handed out, so reordering or inserting names changes the meaning of
// updateFrequencyIndex.
constexpr std::array<const char*, 11> kPeriodNames = {
    "Fifteen Minutes", "Half Hour", "Hour",  "Eight Hours", "Half Day",  "Day",
    "Two Days",        "Week",      "Two Weeks", "Month",   "Two Months"};

// Sorted by bytes, for the binary search.
struct ControllerName {
  std::string_view name;
  std::int32_t value;
};
constexpr std::array<ControllerName, 3> kControllers = {
    {{"client", 1}, {"console", 0}, {"nobody", 2}}};

// The match is exact, case included: "Client" sorts before "client", so the search lands on that
// entry, the names differ, and the answer is 0, the same as for "console".
std::int32_t ControllerValue(UText<UTF8> text) {
  const std::string_view name(text.begin(), text.Length());
  const auto found = std::lower_bound(
      kControllers.begin(), kControllers.end(), name,
      [](const ControllerName& entry, std::string_view key) { return entry.name < key; });
  return found != kControllers.end() && found->name == name ? found->value : 0;
}

}  // namespace

std::int64_t PeriodFromName(UText<UTF8> name) {
  std::int64_t microseconds = 0;
  MastheadPeriodMaker maker;
  maker.SetOutput(&microseconds);
  maker.Begin();
  maker.Write(name.begin(), name.end());
  maker.End();
  return microseconds;
}

MastheadSummary MakeMastheadSummary(MastheadRecord record, UText<UTF8> defaultPmfCharset) {
  MastheadSummary summary(defaultPmfCharset);
  const MastheadHeaders& headers = record.headers;
  const URLInfo url(headers.gatherURL.Text());
  if (url.HasPort()) {
    summary.port = url.Port();
  }
  // A frequency equal to none of the eleven periods leaves the default index 5, "Day".
  for (std::size_t i = 0; i < kPeriodNames.size(); ++i) {
    if (PeriodFromName(kPeriodNames[i]) == headers.updateFrequency) {
      summary.updateFrequencyIndex = static_cast<std::int32_t>(i);
    }
  }
  summary.actionLockController = ControllerValue(headers.actionLockController.Text());
  const UText<UTF8> initial = headers.actionLockInitial.Text();
  if (!initial.IsEmpty() && TextEqualsIgnoringCase(initial, "on")) {
    summary.actionLockInitialMode = 0;
  } else if (!initial.IsEmpty() && TextEqualsIgnoringCase(initial, "off")) {
    summary.actionLockInitialMode = 2;
  } else {
    // An empty value also ends here, replacing the default mode 2 and 5 minutes. Seconds are
    // rounded down: "90" gives 1 minute, "59" gives 0.
    summary.actionLockInitialMode = 1;
    UInt32 seconds = 0;
    summary.actionLockMinutes = TryParseUInt32(initial, seconds) == NumeralStatus::kValid
                                    ? static_cast<std::int32_t>(seconds / 60)
                                    : 0;
  }
  // The count must be taken first, since this call also completes the list; index 1 is the second
  // value.
  if (record.FinishOmitSiteList() >= 2) {
    summary.actionLockOmitSite = record.OmitSiteValue(1);
  }
  summary.archiveAllowUTF8 = headers.archiveAllowUTF8 != 0;
  if (!headers.pmfCharset.IsEmpty()) {
    summary.pmfCharset = headers.pmfCharset.Text();
  }
  if (!headers.reportCharset.IsEmpty()) {
    summary.reportCharset = headers.reportCharset.Text();
  }
  summary.requireFIPS = headers.requireFIPS != 0;
  summary.signatureSHA1Disabled = record.SignatureAlgorithmsLackSHA1();
  summary.downloadSHA1Disabled = record.DownloadAlgorithmsLackSHA1();
  summary.requireTLS12 = headers.requireTLS12 != 0;
  summary.minimumClientLevel = headers.minimumClientLevel.Text();
  summary.minimumRelayLevel = headers.minimumRelayLevel.Text();
  return summary;
}
