/*
 * Moves download state from action folders and inbox request files into the state database, and
 * deletes each source after one attempt, successful or not. A call of ImportFileBasedDownloadState
 * works through the folders first and then, if time is left, the inbox. Both passes share one
 * stopwatch and report whether they met anything, and pending_ turns false once neither did. For a
 * folder, the request file names the targets, the marker files give their outcome, and the digest
 * markers add hash and size.
 */
#include "Relay/Downloads/Manager/FileBasedDownloadStateImporter.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/Targets/DownloadRequestFile.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileOwnership.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/TextFiles.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

using Status = DownloadStateStatus;

// The names of a folder's entries that match the pattern (ASCII case ignored), links included.
std::vector<CopiedUString<UTF8>> EntryNames(const FileLocation& folder, UText<UTF8> pattern) {
  // The names are gathered before any is handled, because the callers delete the entries while
  // they work through the list.
  std::vector<CopiedUString<UTF8>> names;
  for (FileLoop loop(folder, pattern); loop.HasMore(); loop.Next()) {
    names.emplace_back(loop.Current().NameText());
  }
  return names;
}

// The name is used as a pattern, so it must hold no wildcard, and an entry of any type counts as
// present.
bool HasEntry(const FileLocation& folder, UText<UTF8> name) {
  return FileLoop(folder, name).HasMore();
}

// A directory itself, not a link to one.
bool IsRealDirectory(const FileLocation& location) {
  // symlink_status looks at the link itself, and with the error code a vanished entry yields
  // another type instead of an exception.
  std::error_code error;
  return std::filesystem::symlink_status(location.Text().StdString(), error).type() ==
         std::filesystem::file_type::directory;
}

std::optional<std::uint32_t> ParseActionID(UText<UTF8> text) {
  UInt32 value = 0;
  if (TryParseUInt32(text, value) != NumeralStatus::kValid) {
    return std::nullopt;
  }
  return value;
}

DownloadRequestFile ReadRequestFileBelow(const FileLocation& folder, UText<UTF8> name) {
  WindowsPlatform::FileReadingPath path;
  const FileName names[] = {FileName(name)};
  path.OpenBelow(folder, names);
  FileReader reader(path, 0);
  return ReadDownloadRequestFile(reader);
}

CopiedUString<UTF8> ReadLastFailure(const FileLocation& folder) {
  // A missing file is an ordinary case and gives an empty message; one that exists but cannot be
  // read raises.
  if (!HasEntry(folder, "lastFailure")) {
    return {};
  }
  WindowsPlatform::FileReadingPath path;
  const FileName names[] = {FileName("lastFailure")};
  path.OpenBelow(folder, names);
  return ReadTextFile(path, "UTF-8");
}

// COMPLETED from whatever the row holds: a row that may not go there directly (NEW, submitted,
// FAILED, SUSPENDED) passes through QUEUED; a COMPLETED row stays.
void SetCompletedFromAny(DownloadState& state, const DownloadRequestTarget& target) {
  const std::optional<DownloadStateRecord> record = state.GetState(target);
  // Makes a repeated import harmless for finished targets, as when a folder could not be deleted
  // and is met again.
  if (record && record->status == Status::kCompleted) {
    return;
  }
  // A target without a row needs no detour and goes straight to SetCompleted, like a QUEUED or
  // DOWNLOADING one.
  if (record && record->status != Status::kDownloading && record->status != Status::kQueued) {
    state.SetQueued(target);
  }
  state.SetCompleted(target);
}

DownloadErrorRecord GenericError(UText<UTF8> message) {
  return DownloadErrorRecord{static_cast<std::uint32_t>(DownloadError::kGeneric),
                             CopiedUString<UTF8>(message)};
}

}  // namespace

IndexedFileMarker ParseIndexedFileMarker(UText<UTF8> name, std::int32_t nid,
                                         const FileLocation& cacheFolder) {
  const std::string_view text = name.View();
  // The last underscore counts: "sha256_3_ab12" gives "ab12", which is both the digest's hex and
  // the cached file's name. A name without an underscore is taken whole.
  const std::size_t underscore = text.rfind('_');
  const UText<UTF8> hex(underscore == std::string_view::npos ? text : text.substr(underscore + 1));
  const FileName fileName(hex);
  if (fileName.IsEmpty()) {
    throw IllegalFileName();
  }
  return IndexedFileMarker{HashValueFromHex(hex, nid), cacheFolder.Child(fileName)};
}

IndexedFileDigest FindIndexedFileDigest(const FileLocation& folder, std::uint32_t index,
                                        const FileLocation& cacheFolder) {
  const std::string number = std::to_string(index);
  const std::pair<const char*, std::int32_t> kinds[] = {{"sha256_", kSHA256NID},
                                                        {"sha1_", kSHA1NID}};
  for (const auto& [prefix, nid] : kinds) {
    // The underscore after the number keeps indexes apart: "sha1_1_*" does not match "sha1_12_ab".
    const std::vector<CopiedUString<UTF8>> names =
        EntryNames(folder, UText<UTF8>(prefix + number + "_*"));
    if (names.empty()) {
      continue;
    }
    // Of several markers of one kind only the first listed is used, and a malformed one raises
    // instead of falling back to the next kind.
    const IndexedFileMarker marker = ParseIndexedFileMarker(names.front().Text(), nid, cacheFolder);
    IndexedFileDigest found;
    found.digest = marker.digest;
    FileItem cached;
    // Without a cached file the digest is still returned, just with no size.
    if (cached.Find(marker.cachedFile) && !cached.IsDirectory()) {
      found.size = cached.Size();
    }
    return found;
  }
  return {};
}

void ImportActionFolder(std::uint32_t actionID, const FileLocation& folder,
                        const FileLocation& cacheFolder, DownloadState& state) {
  // Read before anything is stored, so an unreadable request file leaves the database untouched.
  const DownloadRequestFile request =
      ReadRequestFileBelow(folder, UText<UTF8>("dl_" + std::to_string(actionID)));
  // 0 means completed, 2 failed but to be retried, 3 failed for good. "0" wins when both markers
  // exist.
  const int status = HasEntry(folder, "0") ? 0 : HasEntry(folder, "pending") ? 2 : 3;
  const CopiedUString<UTF8> lastFailure = ReadLastFailure(folder);
  for (const DownloadRequestTarget& target : request.targets) {
    // Each target has its own handler, so one bad marker fails that target and the rest are still
    // stored.
    try {
      if (status == 0) {
        // Looked up before the row changes, so a malformed marker raises before the target is set
        // COMPLETED.
        const IndexedFileDigest found = FindIndexedFileDigest(folder, *target.Index(), cacheFolder);
        SetCompletedFromAny(state, target);
        if (found.digest) {
          state.SetIndexedHash(*target.ActionID(), *target.Index(), *found.digest);
        }
        if (found.size) {
          state.SetIndexedSize(*target.ActionID(), *target.Index(), *found.size);
        }
      } else {
        state.SetFailed(target, GenericError(lastFailure.Text()));
        if (status == 3) {
          state.StopRetrying(target);
        }
      }
    } catch (const std::exception&) {
      state.SetFailed(target, GenericError(DescribeCurrentException().Text()));
    }
  }
  // Completed even when targets failed: the request file was read, and each target carries its own
  // status.
  SetCompletedFromAny(state, DownloadRequestTarget::URLRequest(actionID));
}

// The database path and the cache folder are asked of the settings once, here, while the downloads
// folder is asked for again in every round.
FileBasedDownloadStateImporter::FileBasedDownloadStateImporter(DownloadSettingsProvider& settings,
                                                               DownloadCache& cache,
                                                               const FileLocation& inbox,
                                                               const Event& stop,
                                                               std::function<void()> afterFolder)
    : settings_(settings),
      cache_(cache),
      state_(settings.GetDownloadStateDatabasePath()),
      inbox_(inbox),
      cacheFolder_(settings.GetDownloadCacheFolder()),
      stop_(stop),
      afterFolder_(std::move(afterFolder)) {}

void FileBasedDownloadStateImporter::ImportFileBasedDownloadState() {
  if (!pending_) {
    return;
  }
  // Restarted once per call, so the folders and the inbox share a single budget.
  stopwatch_.Reset();
  stopwatch_.Start();
  pending_ = ImportActionFolders();
  // Leaves the inbox to the next round with pending_ still true. When no folder was met the inbox
  // is listed even with the budget spent, since returning then would end the import without a look
  // at it.
  if (pending_ && IsBudgetExhausted()) {
    return;
  }
  // The call stands on the left of the "||" so that it runs even when pending_ is already true.
  pending_ = ImportInboxRequestFiles() || pending_;
}

bool FileBasedDownloadStateImporter::IsBudgetExhausted() const {
  // Waiting for 0 only polls the stop event, so a stop request ends the round like a spent budget,
  // without blocking.
  return stopwatch_.Elapsed() > budget_ || stop_.Wait(0);
}

bool FileBasedDownloadStateImporter::ImportActionFolders() {
  const FileLocation downloads = settings_.GetDownloadsFolder();
  bool met = false;
  for (const CopiedUString<UTF8>& name : EntryNames(downloads, UText<UTF8>())) {
    const FileLocation folder = downloads.Child(FileName(name.Text()));
    // Plain files and links are passed over without counting as met, so they cannot keep the
    // import pending.
    if (!IsRealDirectory(folder)) {
      continue;
    }
    const std::optional<std::uint32_t> actionID = ParseActionID(name.Text());
    if (!actionID) {
      // Stops early only after a folder was met. Breaking before that would return false and could
      // end the import for good while action folders are still waiting further down the list.
      if (met && IsBudgetExhausted()) {
        break;
      }
      continue;
    }
    // Set before the attempt, so a folder that fails to import or to be deleted still brings
    // another round. Three folders handled in one round leave the next to find none and return
    // false.
    met = true;
    try {
      ImportActionFolder(*actionID, folder, cacheFolder_, state_);
    } catch (const std::exception&) {
      // A broken folder is deleted all the same.
    }
    try {
      DeleteTreeChecked(folder);
    } catch (const std::exception&) {
      // Met again in the next round.
    }
    if (afterFolder_) {
      afterFolder_();
    }
    // Tested after the work, so each round handles at least one folder if there is one, even with
    // the stop event already set.
    if (IsBudgetExhausted()) {
      break;
    }
  }
  return met;
}

bool FileBasedDownloadStateImporter::ImportInboxRequestFiles() {
  ++inboxListings_;
  bool met = false;
  for (const CopiedUString<UTF8>& name : EntryNames(inbox_, "dl_*")) {
    const FileLocation file = inbox_.Child(FileName(name.Text()));
    // A link to a directory is not skipped here; it goes on like a file and is itself removed
    // below.
    if (IsRealDirectory(file)) {
      continue;
    }
    const std::string_view text = name.Text().View();
    // The pattern guarantees the underscore: "dl_42" gives "42", and a rest that is no valid
    // number is passed over and left in place.
    const std::optional<std::uint32_t> actionID =
        ParseActionID(UText<UTF8>(text.substr(text.find('_') + 1)));
    if (!actionID) {
      // As with the folders, an early end before anything was met would wrongly report an empty
      // inbox.
      if (met && IsBudgetExhausted()) {
        break;
      }
      continue;
    }
    met = true;
    try {
      ImportInboxRequestFile(*actionID, file);
    } catch (const std::exception&) {
      LogLine(kCriticalChannel,
              UText<UTF8>("FileBasedDownloadStateImporter: failed to import " +
                          file.Text().StdString() + ": " +
                          DescribeCurrentException().Text().StdString()));
    }
    // Reached on every outcome, whether the file was imported, ignored or broken. If the removal
    // fails, the file is met again next round.
    RemoveQuietly(file);
    if (IsBudgetExhausted()) {
      break;
    }
  }
  return met;
}

void FileBasedDownloadStateImporter::ImportInboxRequestFile(std::uint32_t actionID,
                                                            const FileLocation& file) {
  const DownloadRequestTarget urlRequest = DownloadRequestTarget::URLRequest(actionID);
  // A request already available keeps its stored targets; the file is not even opened.
  if (IsDownloadAvailable(urlRequest, state_, cache_)) {
    return;
  }
  WindowsPlatform::FileReadingPath path;
  if (!OpenRelayOwnedFileBelow(path, inbox_, file.Name())) {
    LogLine(kCriticalChannel,
            UText<UTF8>("FileBasedDownloadStateImporter: ignoring inbox file not owned by the "
                        "relay's account: " +
                        file.Text().StdString()));
    return;
  }
  // Reads through the path that the ownership check opened, and parses the whole request before
  // any row is replaced.
  FileReader reader(path, 0);
  const DownloadRequestFile request = ReadDownloadRequestFile(reader);
  state_.ReplaceActionDownloads(actionID, request.targets);
  // Comes last, so a failure to read or store the targets does not leave the URL request newly
  // COMPLETED without them.
  SetCompletedFromAny(state_, urlRequest);
}
