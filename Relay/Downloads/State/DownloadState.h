#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Targets/DownloadStateRecord.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class FileLocation;
class WriteRoom;

// One connection to "DownloadState.db": a row per download the relay was asked for (URL requests,
// indexed and dynamic downloads, each in its table), with its status, the time of its last change
// in whole seconds, its retry count and its last error. Every component that needs the state makes
// its own object on its own thread and drops it; there is no shared connection. No operation uses a
// transaction: each statement commits alone (unless the caller began one on Connection()), and a
// failing one (SQLite::Error) leaves the rows as they were. The relay's start-up creates or
// upgrades the schema first (InitializeDownloadStateDatabase.h).
// Rows keyed by target: URL requests by action, indexed downloads by (action, index), dynamic ones
// by (action, first hash's algorithm and digest, URL); the retry-count operations match dynamic
// rows by digest alone, so every action's row of that digest shares them. Digests are stored as
// lower-case hexadecimal in a BLOB, and compared in the same form.
// Reading a 32-bit column whose stored value has any upper bit set raises
// DownloadStateValueOutOfRange. A target that fits no kind is a requirement failure.
// Threads: one thread at a time; several objects on one file wait for each other's locks.
class DownloadState {
 public:
  // Opens (creating) the file read-write with extended result codes, waiting for a locked file up
  // to the busy time-out (microseconds; none by default), and with double-quoted strings read as
  // identifiers only. SQLite::Error when it cannot be opened.
  // Its writes take no room: the relay's own status changes.
  explicit DownloadState(const FileLocation& databasePath, std::int64_t busyTimeout = kNoTimeLimit);
  // The same for a connection that records what others sent: every byte by which its writes grow
  // the file or its journal is taken from `room` first, whose refusal rolls the statement (or the
  // caller's transaction) back and raises in its place (SQLite::OpenDatabase). The room must
  // outlive the object.
  DownloadState(const FileLocation& databasePath, std::int64_t busyTimeout, WriteRoom& room);

  // The target's row, when it has one.
  std::optional<DownloadStateRecord> GetState(const DownloadRequestTarget& target);
  // The one way a status changes: reads the row, refuses a change the state machine does not allow
  // with InvalidDownloadStateChange (nothing written), else inserts the row (retry count 0) or
  // updates its status, last update (the record's time in whole seconds) and error (cleared when
  // the record has none; the retry count stays), then logs on "debug" "DownloadState: download
  // {target} changed from {old or "no state"} to {new}". Answers the record.
  // Allowed: from NEW, REQUEST_SUBMITTED, COMPLETED and FAILED to REQUEST_SUBMITTED, FAILED or
  // QUEUED; from DOWNLOADING and QUEUED to DOWNLOADING, COMPLETED, FAILED or SUSPENDED; from
  // SUSPENDED to FAILED or QUEUED. A target without a row takes any status.
  DownloadStateRecord SetState(const DownloadRequestTarget& target,
                               const DownloadStateRecord& record);
  // SetState with the current time, no error and that status.
  DownloadStateRecord SetNew(const DownloadRequestTarget& target);
  DownloadStateRecord SetRequestSubmitted(const DownloadRequestTarget& target);
  DownloadStateRecord SetQueued(const DownloadRequestTarget& target);
  DownloadStateRecord SetDownloading(const DownloadRequestTarget& target);
  DownloadStateRecord SetCompleted(const DownloadRequestTarget& target);
  DownloadStateRecord SetSuspended(const DownloadRequestTarget& target);
  // FAILED with the error; after the write logs on "debug" "Download failed: {target} \nReason:
  // {message}".
  DownloadStateRecord SetFailed(const DownloadRequestTarget& target,
                                const DownloadErrorRecord& error);

  // The rows that are NEW, or FAILED with fewer retries than the limit and a last update either in
  // the future (the clock was set back) or at least one retry interval (microseconds) ago. URL
  // requests, then indexed, then dynamic downloads; the first `most`.
  std::vector<DownloadRequestTarget> GetDueDownloads(std::uint32_t retryLimit,
                                                     std::int64_t retryInterval,
                                                     std::size_t most = SIZE_MAX);
  // The SUSPENDED rows, in the same table order; the first `most`.
  std::vector<DownloadRequestTarget> GetSuspendedDownloads(std::size_t most = SIZE_MAX);
  // The FAILED rows whose error is of the kind (DownloadError), in the same table order; the
  // first `most`.
  std::vector<DownloadRequestTarget> GetFailedDownloads(std::uint32_t errorKind,
                                                        std::size_t most = SIZE_MAX);
  // Deletes every download row.
  void DeleteAll();
  // Sets the retry count to 0, adds one (not to a row already at 4294967295), or sets it to
  // 4294967295 (no more automatic retries).
  void ResetRetryCount(const DownloadRequestTarget& target);
  void IncrementRetryCount(const DownloadRequestTarget& target);
  void StopRetrying(const DownloadRequestTarget& target);
  // Deletes the rows last changed before the time.
  void DeleteUpdatedBefore(Time time);
  // The actions of indexed and dynamic rows, each once.
  std::vector<std::uint32_t> GetActionIDs();
  // The action's indexed downloads.
  std::vector<DownloadRequestTarget> GetIndexedDownloads(std::uint32_t actionID);
  // At most 20 of the action's dynamic downloads changed within the last 7 days.
  std::vector<DownloadRequestTarget> GetRecentDynamicDownloads(std::uint32_t actionID);
  // The dynamic downloads of the digest, or of the digest CRC (DownloadStateCRC), changed within
  // the last 7 days.
  std::vector<DownloadRequestTarget> FindDynamicDownloadsByHash(const OpenSSLHashValue& hash);
  std::vector<DownloadRequestTarget> FindDynamicDownloadsByCRC(std::uint32_t crc);
  // Columns of an indexed row; none when the row or the value is absent.
  std::optional<OpenSSLHashValue> GetIndexedHash(std::uint32_t actionID, std::uint32_t index);
  std::optional<std::uint64_t> GetIndexedSize(std::uint32_t actionID, std::uint32_t index);
  std::optional<std::uint64_t> GetContentLength(std::uint32_t actionID, std::uint32_t index);
  std::optional<CopiedUString<UTF8>> GetIndexedURL(std::uint32_t actionID, std::uint32_t index);
  void SetIndexedHash(std::uint32_t actionID, std::uint32_t index, const OpenSSLHashValue& hash);
  void SetIndexedSize(std::uint32_t actionID, std::uint32_t index, std::uint64_t size);
  void SetContentLength(std::uint32_t actionID, std::uint32_t index, std::uint64_t length);
  // Deletes the action's indexed rows, then inserts each target as NEW, in order.
  void ReplaceActionDownloads(std::uint32_t actionID,
                              const std::vector<DownloadRequestTarget>& targets);
  // DOWNLOADING and QUEUED rows, cut off by the previous stop, become NEW without error.
  void ResetInterruptedDownloads();

  sqlite3* Connection() const noexcept { return database_.Get(); }

 private:
  DownloadStateRecord SetStatusNow(const DownloadRequestTarget& target, DownloadStateStatus status);

  SQLite::Database database_;
};
