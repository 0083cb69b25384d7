#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "Relay/Downloads/State/DownloadState.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Time/Stopwatch.h"
#include "Relay/Downloads/Manager/DownloadStateImport.h"

class DownloadCache;
class DownloadSettingsProvider;
class Event;

// Carries the download state that older versions kept in files into "DownloadState.db" and deletes
// those files: per-action folders of the downloads folder (named by the action ID, holding
// "dl_{id}", the markers "0" or "pending", "lastFailure" and "sha256_{index}_{hex}" or
// "sha1_{index}_{hex}") and the inbox's "dl_{id}" request files. One call is the download manager's
// round step: about 60 s at most (checked after each folder or file, also ending when the stop
// event is set); once a call meets nothing, the step does nothing more in this process.
// Broken folders are deleted all the same; a broken inbox file is logged on "critical"
// ("FileBasedDownloadStateImporter: failed to import {path}: {message}") and deleted. Deletions
// never follow a link; an inbox file is read only when it is a regular file of the relay's
// account. Ownership: borrows the settings, the cache and the stop event; owns its own
// DownloadState connection. Threads: the manager's round thread.
class FileBasedDownloadStateImporter : public DownloadStateImport {
 public:
  // `afterFolder`, when given, runs after each action folder, before the budget test (the relay
  // gives none; a test moves its clock there).
  FileBasedDownloadStateImporter(DownloadSettingsProvider& settings, DownloadCache& cache,
                                 const FileLocation& inbox, const Event& stop,
                                 std::function<void()> afterFolder = {});

  void ImportFileBasedDownloadState() override;

  bool IsPending() const noexcept { return pending_; }
  // How many times the inbox was listed, to show that a finished import lists nothing.
  std::uint32_t InboxListingsForTest() const noexcept { return inboxListings_; }

 private:
  bool ImportActionFolders();
  bool ImportInboxRequestFiles();
  void ImportInboxRequestFile(std::uint32_t actionID, const FileLocation& file);
  bool IsBudgetExhausted() const;

  DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  DownloadState state_;
  FileLocation inbox_;
  FileLocation cacheFolder_;
  const Event& stop_;
  Stopwatch stopwatch_;
  std::int64_t budget_ = 60'000'000;
  bool pending_ = true;
  std::uint32_t inboxListings_ = 0;
  const std::function<void()> afterFolder_;
};

// A marker's digest: the text after the name's last "_" decoded as hexadecimal of the algorithm
// (InvalidHexDigit), and the file of that name in the cache folder (FileName's refusal of "..",
// separators and NUL raises IllegalFileName).
struct IndexedFileMarker {
  OpenSSLHashValue digest;
  FileLocation cachedFile;
};
IndexedFileMarker ParseIndexedFileMarker(UText<UTF8> name, std::int32_t nid,
                                         const FileLocation& cacheFolder);

// The digest of the download `index` of an old action folder ("sha256_{index}_*" before
// "sha1_{index}_*"), with the size of its cached file when that exists; neither without a marker.
struct IndexedFileDigest {
  std::optional<OpenSSLHashValue> digest;
  std::optional<std::uint64_t> size;
};
IndexedFileDigest FindIndexedFileDigest(const FileLocation& folder, std::uint32_t index,
                                        const FileLocation& cacheFolder);

// Stores what one old action folder says: its targets COMPLETED with their digests and sizes
// ("0"), or FAILED with the "lastFailure" text, retried ("pending") or never again (neither); a
// target that fails is FAILED with its message; then the action's URL request COMPLETED. A request
// file that cannot be read raises, and nothing is stored.
void ImportActionFolder(std::uint32_t actionID, const FileLocation& folder,
                        const FileLocation& cacheFolder, DownloadState& state);
