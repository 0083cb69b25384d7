#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// What the "Manifest" of an archived site says. Every field starts empty or 0.
struct ArchivedSiteManifest {
  CopiedUString<UTF8> SiteURL;
  std::uint32_t Version = 0;
  // All 0 when the version line has no ",".
  ManyVersion SiteManyVersion;
  // The number of the first line: read and kept, not used.
  std::uint32_t FirstLineNumber = 0;
  CopiedUString<UTF8> VersionLine;
};

// Fills an ArchivedSiteManifest from the manifest's lines (cut by a LineMaker): line 1 a decimal
// number, line 2 the version optionally followed by "," and a many-version text (ParseManyVersion),
// line 3 the site's gather URL; later lines are ignored. Numbers are read as IntegerMaker does
// (blanks and tabs skipped; any other byte, or a value above 4294967295, leaves 0). A line is kept
// up to kMaxLineBytes; the rest of a longer line is dropped. Never raises.
// Ownership: the record is borrowed. Threads: one at a time.
class ManifestReceiver : public LineReceiver {
 public:
  static constexpr std::size_t kMaxLineBytes = 8192;

  explicit ManifestReceiver(ArchivedSiteManifest& manifest) noexcept : manifest_(manifest) {}

  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;

 private:
  void EndLine();

  ArchivedSiteManifest& manifest_;
  std::uint32_t line_ = 0;
  std::string text_;
};
