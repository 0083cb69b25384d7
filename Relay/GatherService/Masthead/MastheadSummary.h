#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class MastheadRecord;

// The compact masthead values that registration hands to registering clients, built from the
// action-site masthead whenever it changed (MastheadState::GetSummary). Copied by value.
// Threads: a value; MakeMastheadSummary works on the caller's copy of a record.
struct MastheadSummary {
  // The defaults, with the content-file character set the run resolved as pmfCharset.
  explicit MastheadSummary(UText<UTF8> defaultPmfCharset) : pmfCharset(defaultPmfCharset) {}

  std::int32_t port = 52311;                 // the gather URL's port, when it names one
  std::int32_t updateFrequencyIndex = 5;     // position in the period list ("Day")
  std::int32_t actionLockController = 0;     // "console" 0, "client" 1, "nobody" 2
  std::int32_t actionLockInitialMode = 2;    // "on" 0, a number of seconds 1, "off" 2
  std::int32_t actionLockMinutes = 5;        // with mode 1: the seconds / 60
  CopiedUString<UTF8> actionLockOmitSite;    // the second omit-site value, when there are two
  bool archiveAllowUTF8 = false;
  CopiedUString<UTF8> pmfCharset;            // "x-vyd-pmf-charset", else the run's
  CopiedUString<UTF8> reportCharset{"utf-8"};
  bool requireFIPS = false;
  bool signatureSHA1Disabled = false;        // "sha1" is not in the signature list
  bool downloadSHA1Disabled = false;         // "sha1" is not in the download list
  bool requireTLS12 = false;
  CopiedUString<UTF8> minimumClientLevel;
  CopiedUString<UTF8> minimumRelayLevel;
};

// The summary of the record (the record is a copy: its lists are parsed and its pending omit-site
// value flushed); without "x-vyd-pmf-charset" its pmfCharset is `defaultPmfCharset`. The period
// names of the index, in order: "Fifteen Minutes", "Half Hour", "Hour", "Eight Hours", "Half Day",
// "Day", "Two Days", "Week", "Two Weeks", "Month", "Two Months". An "x-vyd-action-lock-initial"
// that is neither "on" nor "off" (any case) is mode 1 with the whole minutes of its seconds (0 when
// no number). A gather URL whose port is no number raises InvalidPortNumber.
MastheadSummary MakeMastheadSummary(MastheadRecord record, UText<UTF8> defaultPmfCharset);
// The microseconds of a period name, matched lower-cased as the masthead reader does; a name it
// does not know gives one day.
std::int64_t PeriodFromName(UText<UTF8> name);
