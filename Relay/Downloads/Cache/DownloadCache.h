#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class DownloadCacheCommitWatcher;
class Event;
class TaskScheduler;
struct MappedHashes;
struct sqlite3;

// One cached file: its path, both digests, size, the file's last-write time when it was hashed
// (a later write time means it is hashed again) and when it was last handed out or indexed.
struct DownloadCacheEntry {
  FileLocation path;
  OpenSSLHashValue sha1;
  OpenSSLHashValue sha256;
  std::uint64_t size = 0;
  Time lastIndexed = 0;
  Time lastAccessed = 0;
};

// The index of the download cache folder by path and by SHA-1 and SHA-256, kept in step with the
// folder by Synchronize, bounded by Cleanup (least recently used first) and kept across restarts
// in "DownloadCache.db" (one FILES table, rewritten whole by each Commit and by the destructor).
// Paths compare ignoring ASCII case; the relay names its own files in lower-case hexadecimal.
// Eviction spares files used within the minimum age while the total is at most twice the limit;
// above twice the limit it goes on oldest-first regardless of age, never the most recently used
// file, and writes one critical line per run.
// Ownership: owns the two maps, which share each entry; the database is opened for each operation
// and closed again.
// Threads: any thread; one Mutex guards the maps, taken only to read or change them; stat,
// hashing, file and database work, and the caller's open in OpenFile, run outside it. The three
// tasks run on the scheduler's thread.
class DownloadCache {
 public:
  // Opens and validates the database (a wrong schema is logged, the file deleted and made anew),
  // then loads its rows. Any failure escapes. `commits`, when given, is told of every commit.
  DownloadCache(const FileLocation& cacheFolder, const FileLocation& databasePath,
                std::uint64_t limitBytes, std::int64_t minimumAge,
                DownloadCacheCommitWatcher* commits = nullptr);
  // Commits once more; a failure is logged on "debug" and swallowed.
  ~DownloadCache();
  DownloadCache(const DownloadCache&) = delete;
  DownloadCache& operator=(const DownloadCache&) = delete;

  // "DownloadCacheSynchronize", "DownloadCacheCleanup" and "DownloadCacheCommit".
  void RegisterTasks(TaskScheduler& scheduler);

  // Records the verified file under "<cache>/<sha1 hex>" and moves it there (keeping its time).
  // NoSuchMappedHash without either digest, FileItemError for a missing source, the move's file
  // errors; an entry left by a failed move goes at the next Synchronize.
  void Add(const FileLocation& source, const MappedHashes& hashes);
  // The first existing file (case-insensitive path order) with the digest, marked as used now.
  std::optional<FileLocation> FindFile(const OpenSSLHashValue& digest);
  // Offers the files with the digest to `open`, in case-insensitive path order, until it answers
  // true (it opened that one), and marks that file as used now; false when none opened. `open` runs
  // outside the lock, so it may find the file gone (a clean-up evicted it meanwhile): it answers
  // false and is offered the next one. A file evicted after it opened leaves the index all the
  // same, and its mark then goes to whatever entry has its path by then. Copies nothing and looks
  // up no path: for a caller whose own open tells whether the file exists (the mirror's answers).
  bool OpenFile(const OpenSSLHashValue& digest,
                const std::function<bool(const FileLocation&)>& open);
  // Whether an existing file has the digest; changes nothing.
  bool Contains(const OpenSSLHashValue& digest);

  // Indexes new and changed files of the folder and drops entries of vanished ones; a stop
  // request ends it at once (vanished entries stay until the next run). Runs Cleanup itself when
  // the total is above twice the limit.
  void Synchronize(const Event& stop);
  // Evicts while the total is above the limit (see the class comment).
  void Cleanup(const Event& stop);
  // Writes every entry to the FILES table in one immediate transaction; a failure leaves the
  // table as it was.
  void Commit(const Event& stop) const;

  std::vector<DownloadCacheEntry> Entries() const;
  std::size_t IndexFileCallsForTest() const noexcept { return indexFileCalls_; }

 private:
  struct PathLess {
    bool operator()(const FileLocation& a, const FileLocation& b) const noexcept;
  };
  using PathSet = std::set<FileLocation, PathLess>;
  // An entry as both maps hold it. `entry.path` never changes once stored, so a lookup may read it
  // outside the lock while it holds the entry; the rest, and `removed` (set when the entry leaves
  // the maps), only under the lock.
  struct Indexed {
    DownloadCacheEntry entry;
    bool removed = false;
  };
  using IndexedPtr = SharingPtr<Indexed>;
  struct IndexedLess {
    bool operator()(const IndexedPtr& a, const IndexedPtr& b) const noexcept;
  };
  using IndexedSet = std::set<IndexedPtr, IndexedLess>;

  void OpenDatabase();
  void Load();
  void AddEntry(const DownloadCacheEntry& entry);
  void Remove(const DownloadCacheEntry& entry);
  // The entry of the digest whose path comes after that of `after` (the first without one), or
  // none.
  IndexedPtr NextWithDigest(const OpenSSLHashValue& digest, const IndexedPtr& after) const;
  // The first entry of the digest, in path order, whose path `take` answers true for, or none.
  // `take` runs outside the lock, each time on an entry that was indexed when it was looked up.
  IndexedPtr FirstTaken(const OpenSSLHashValue& digest,
                        const std::function<bool(const FileLocation&)>& take) const;
  // Marks the entry as used now, or the entry that replaced it at its path.
  void MarkUsed(Indexed& used);
  std::optional<Time> LastIndexedTime(const FileLocation& path) const;
  void IndexFile(const FileLocation& path, const Event& stop);
  void UnlinkDigest(const OpenSSLHashValue& digest, const IndexedPtr& indexed);
  void Unlink(std::map<FileLocation, IndexedPtr, PathLess>::iterator stored);

  FileLocation cacheFolder_;
  FileLocation databasePath_;
  std::uint64_t limitBytes_;
  std::int64_t minimumAge_;
  DownloadCacheCommitWatcher* commits_;
  mutable Mutex lock_;
  std::map<FileLocation, IndexedPtr, PathLess> byPath_;
  // Digests are looked up by their bytes, without a copy.
  struct DigestHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view digest) const noexcept {
      return std::hash<std::string_view>()(digest);
    }
  };
  std::unordered_map<std::string, IndexedSet, DigestHash, std::equal_to<>> byDigest_;
  std::atomic<std::size_t> indexFileCalls_{0};
};
