#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The download request file: the indexed downloads of one action, served for the action's URL
// request and read back when the relay fetches one from its parent. Lines:
//   "+" (or "-" from older writers), the action ID in decimal,
//   then per download, in index order from 1: the URL as it is; optionally "size:" and the size in
//   decimal or "size:null"; the hash line "{algorithm}:{hex}" or "sha1:null".
// Written with CR LF; read with any of LF, CR, CR LF, LF CR; empty lines at the end are ignored.

// What a file holds: its flag ("+" true), its action and its indexed targets, the n-th group of
// lines being index n.
struct DownloadRequestFile {
  bool flag = false;
  std::uint32_t actionID = 0;
  std::vector<DownloadRequestTarget> targets;
};

// The file of an action: InvalidDownloadRequestFile, and nothing, unless the n-th target is an
// indexed download of index n. The hash line is the first hash's, or "sha1:null" when it has no
// digest; no size line is written.
CopiedUString<UTF8> WriteDownloadRequestFile(std::uint32_t actionID,
                                             const std::vector<DownloadRequestTarget>& targets);

// Reads a whole file through DownloadRequestFileMaker. InvalidDownloadRequestFile for a file of
// the wrong form (fewer than two lines once the empty lines at the end are dropped, a first line
// other than "+" or "-", a group without its hash line, a hash line of no digest algorithm); the
// number parsers' NotANumeral and NumeralTooLarge for the action ID and sizes, InvalidHexDigit for
// digests. The reader's failures pass through.
DownloadRequestFile ReadDownloadRequestFile(DataReader& reader);

// A LineReceiver that keeps every line and parses them when the data ends (failures as
// ReadDownloadRequestFile, raised from End). Threads: one at a time.
class DownloadRequestFileMaker : public LineReceiver {
 public:
  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;

  // What End read; none before it, or when it raised.
  const std::optional<DownloadRequestFile>& Result() const noexcept { return result_; }

 private:
  std::vector<std::string> lines_;
  std::string current_;
  std::optional<DownloadRequestFile> result_;
};
