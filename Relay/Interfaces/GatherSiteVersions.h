#pragma once
#include <cstdint>
#include <map>
#include <string>

// What the gather state expects of one site: the parent's integral version and the CRC form of the
// site's many-version (0 when it has none).
struct ExpectedSiteVersionPair {
  std::uint32_t version = 0;
  std::uint32_t manyVersionCRC = 0;
  friend bool operator==(const ExpectedSiteVersionPair&, const ExpectedSiteVersionPair&) = default;
};
// Site URL to expected versions, in byte order of the URL.
using ExpectedSiteVersionMap = std::map<std::string, ExpectedSiteVersionPair>;

// The mirrored sites' versions as the registration plug-in and the processing of the parent's news
// see them. The relay's GatherState implements it.
// Ownership: borrowed; the owner outlives every user. Threads: any thread at once; no function
// calls back into its caller.
class GatherSiteVersions {
 public:
  virtual ~GatherSiteVersions() = default;
  // The sites with a committed copy.
  virtual ExpectedSiteVersionMap GetExpectedSiteVersions() = 0;
  // The parent announced the action site's version; the answer is not used by the callers.
  virtual bool NewActionSiteVersion(std::uint32_t version, bool isCRC) = 0;
  // The parent announced the version of the site whose URL has the complemented CRC-32 `urlHash`.
  virtual bool NewSiteVersionByURLHash(std::uint32_t version, std::uint32_t urlHash,
                                       bool isCRC) = 0;
};
