#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/FileLists/BoundedText.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// The list headers of one file list, as read (FileListHeaderSetMaker): the site version and the
// many-version of its sources, where the full-site archive and the differences between versions
// are fetched, an identity, the action-site epoch, a relevance text and a display name. Absent
// headers keep the values of Clear. Copied by value. Threads: a plain value.
struct FileListHeaderSet {
  static constexpr std::size_t kTextBytes = 256;

  // Every field back to its absent value: 0, empty, the all-zero many-version, the epoch
  // 1970-01-01 00:00:00 and not parsed.
  void Clear();

  // "fullsiteurl", or empty when it filled its buffer (256 bytes or more, so it may have been cut).
  UText<UTF8> FullSiteURL() const noexcept;
  // "sitediffbaseurl", empty by the same rule.
  UText<UTF8> DifferenceBaseURL() const noexcept;
  // "sitedifflist": character i is "1" when a difference from version (version - 1 - i) exists.
  UText<UTF8> DifferenceList() const noexcept { return differenceListText.Text(); }
  // The URL of the difference from the caller's version to this version: the difference base URL
  // followed by the caller's version in decimal, when both versions are not 0, the caller's is
  // older and the difference list says that difference exists; empty otherwise.
  CopiedUString<UTF8> DifferenceURL(std::uint32_t callerVersion) const;
  // Parses the action-site epoch text once (ParseTime): true when it is parsed, false when the text
  // is empty. The parser's failures (NoTimeZone, ParsingFailure, ...) pass through.
  bool ParseActionSiteEpoch();

  std::uint32_t version = 0;
  BoundedText<kTextBytes> fullSiteURLText;
  std::uint64_t fullSiteSize = 0;
  AutoUString<UTF8> relevanceText;
  BoundedText<kTextBytes> differenceBaseURLText;
  BoundedText<kTextBytes> differenceListText;
  std::uint32_t uniqueID = 0;
  ManyVersion sourceVersions;
  DateTime actionSiteEpoch;
  bool actionSiteEpochParsed = false;
  AutoUString<UTF8> actionSiteEpochText;
  AutoUString<UTF8> displayName;
};
