// The "Manifest" of an archived site from the gather inbox: ManifestReceiver behind a LineMaker.
// Whatever the bytes: reading in blocks of any size gives what reading byte by byte gives, and
// both give what the rules give (line 1 a number, line 2 a version and an optional many-version
// after ",", line 3 the URL, each line kept up to its cap, later lines ignored). Never raises.
// The input is a byte (block size), then the manifest.
#include <string>

#include "Relay/GatherService/SiteGather/ManifestReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "fuzz/FuzzStreams.h"

namespace {

ArchivedSiteManifest Read(std::string_view bytes, std::size_t block) {
  ArchivedSiteManifest manifest;
  manifest.Version = 99;
  ManifestReceiver receiver(manifest);
  LineMaker lines(receiver);
  WriteInBlocks(lines, bytes, block);
  return manifest;
}

// Decimal digits with blanks and tabs skipped; anything else, or an overflow, gives 0.
std::uint32_t NumberByTheRules(std::string_view text) {
  std::uint64_t value = 0;
  bool digit = false;
  for (const char byte : text) {
    if (byte == ' ' || byte == '\t') {
      continue;
    }
    if (byte < '0' || byte > '9') {
      return 0;
    }
    digit = true;
    value = value * 10 + static_cast<std::uint64_t>(byte - '0');
    if (value > 0xFFFFFFFFu) {
      return 0;
    }
  }
  return digit ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = input.TakeByte() % 16 + 1;
  const std::string_view bytes = input.Rest();

  const ArchivedSiteManifest manifest = Read(bytes, block);
  const ArchivedSiteManifest single = Read(bytes, 1);
  FUZZ_CHECK(manifest.SiteURL.Text() == single.SiteURL.Text());
  FUZZ_CHECK(manifest.Version == single.Version);
  FUZZ_CHECK(manifest.SiteManyVersion == single.SiteManyVersion);
  FUZZ_CHECK(manifest.FirstLineNumber == single.FirstLineNumber);
  FUZZ_CHECK(manifest.VersionLine.Text() == single.VersionLine.Text());

  const std::vector<FuzzLine> lines = CutLines(bytes);
  const auto line = [&](std::size_t index) {
    if (index >= lines.size()) {
      return std::string_view();
    }
    const std::string_view text =
        bytes.substr(lines[index].start, lines[index].end - lines[index].start);
    return text.substr(0, ManifestReceiver::kMaxLineBytes);
  };
  FUZZ_CHECK(manifest.FirstLineNumber == NumberByTheRules(line(0)));
  const std::string_view versionLine = line(1);
  FUZZ_CHECK(manifest.VersionLine.Text().View() == versionLine);
  const std::size_t comma = versionLine.find(',');
  FUZZ_CHECK(manifest.Version == NumberByTheRules(versionLine.substr(0, comma)));
  FUZZ_CHECK(manifest.SiteManyVersion ==
             (comma == std::string_view::npos
                  ? ManyVersion()
                  : ParseManyVersion(FuzzText(versionLine.substr(comma + 1)))));
  FUZZ_CHECK(manifest.SiteURL.Text().View() == line(2));
  return 0;
}
