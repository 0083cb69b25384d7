/*
 * Keeps an index of a folder of downloaded files so that one can be found by its SHA-1 or SHA-256
 * digest. In memory it is two maps over the same shared nodes, one by path and one by digest,
 * guarded by lock_. It is read from SQLite at construction and rewritten whole by a periodic
 * commit and by the destructor. Synchronize makes it match the folder; Cleanup deletes the least
 * recently used files when their sizes exceed the limit. Hashing, deleting and database writes run
 * outside the lock.
 */
#include "Relay/Downloads/Cache/DownloadCache.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "Relay/Downloads/Cache/DownloadCacheCommitWatcher.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Scheduler/PeriodicTaskBuilder.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Threads/InterruptibleReceiver.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// Compared character for character with the schema found in the database, so even a change of
// spacing here discards an existing index.
constexpr UText<UTF8> kSchemaText =
    "CREATE TABLE FILES(    Path         TEXT    NOT NULL,    SHA1         TEXT    NOT NULL,    "
    "SHA256       TEXT    NOT NULL,    Size         INTEGER NOT NULL,    LastIndexed  INTEGER NOT "
    "NULL,    LastAccessed INTEGER NOT NULL);";

// Whether the total is above twice the limit, without overflow.
bool IsOverTwice(std::uint64_t total, std::uint64_t limit) {
  // Halving the total avoids computing limit * 2, which could wrap. With a limit of 10, a total of
  // 20 halves to 10 and is even, so false; 21 also halves to 10 but is odd, so true.
  return total / 2 > limit || (total / 2 == limit && total % 2 != 0);
}

// Wall time, because lastAccessed is stored and compared again after a restart.
Time Now() { return CurrentClock().WallMicroseconds(); }

// A view into the digest's own bytes, valid only while the digest lives; AddEntry copies it into a
// string for the map key. SHA-1 keys have 20 bytes and SHA-256 keys 32, so both kinds share one
// map without clashing.
std::string_view DigestKey(const OpenSSLHashValue& digest) { return digest.Bytes().View(); }

void Log(UText<UTF8> channel, const std::string& line) {
  if (FoundationLog::IsEnabled(channel)) {
    FoundationLog::Write(channel, UText<UTF8>(line));
  }
}

// The index of the cache's own files, a row per file the relay verified: not counted against the
// volume's room.
WriteRoom::Uncounted indexRoom;

SQLite::Database Open(const FileLocation& path) {
  return SQLite::OpenDatabase(path, kNoTimeLimit, indexRoom);
}

}  // namespace

bool DownloadCache::PathLess::operator()(const FileLocation& a,
                                         const FileLocation& b) const noexcept {
  return CompareTextIgnoringCase(a.Text(), b.Text()) < 0;
}

// Orders nodes by path alone, so a node that has already left a set still marks a position in it.
// NextWithDigest depends on this, and a node's path must not change while a set holds it.
bool DownloadCache::IndexedLess::operator()(const IndexedPtr& a,
                                            const IndexedPtr& b) const noexcept {
  return PathLess()(a->entry.path, b->entry.path);
}

DownloadCache::DownloadCache(const FileLocation& cacheFolder, const FileLocation& databasePath,
                             std::uint64_t limitBytes, std::int64_t minimumAge,
                             DownloadCacheCommitWatcher* commits)
    : cacheFolder_(cacheFolder),
      databasePath_(databasePath),
      limitBytes_(limitBytes),
      minimumAge_(minimumAge),
      commits_(commits) {
  // Must come before Load, which selects from the table that this step guarantees. The commits
  // pointer may be null; otherwise it has to outlive the cache, since the destructor commits
  // through it.
  OpenDatabase();
  Load();
}

// Saves what changed since the last periodic commit. An exception leaving a destructor would end
// the process, so a failed commit is only logged, and a failure while building that log line is
// dropped as well.
DownloadCache::~DownloadCache() {
  try {
    const Event never;
    Commit(never);
  } catch (const std::exception&) {
    try {
      Log(kDebugChannel, "DownloadCache: Failed to commit to database " +
                             DescribeCurrentException().Text().StdString());
    } catch (...) {
    }
  }
}

void DownloadCache::OpenDatabase() {
  SQLite::Database database = Open(databasePath_);
  const CopiedUString<UTF8> schema = SQLite::GetSchemaText(database);
  if (schema.IsEmpty()) {
    Log(kDebugChannel, "DownloadCache: initializing database");
    SQLite::Exec(database, kSchemaText);
  } else if (schema.Text() != kSchemaText) {
    // A foreign schema is not migrated. Only the index is lost: the cached files stay, and
    // Synchronize hashes them again, though their earlier access times are gone.
    Log(kCriticalChannel, "DownloadCache: bad database schema:" + schema.Text().StdString());
    Log(kCriticalChannel, "DownloadCache: deleting and re-initializing database");
    SQLite::CloseDatabase(database);
    RemoveItemChecked(databasePath_);
    database = Open(databasePath_);
    SQLite::Exec(database, kSchemaText);
  }
  SQLite::CloseDatabase(database);
}

void DownloadCache::Load() {
  SQLite::Database database = Open(databasePath_);
  SQLite::Statement query = SQLite::Prepare(
      database, "select Path, SHA1, SHA256, Size, LastIndexed, LastAccessed from FILES");
  SQLite::StepCursor cursor(query);
  for (SQLite::Statement::Step(cursor); !cursor.IsDone(); SQLite::Statement::Step(cursor)) {
    DownloadCacheEntry entry;
    entry.path = FileLocation(UText<UTF8>(SQLite::ColumnText(query, 0)));
    entry.sha1 = HashValueFromHex(UText<UTF8>(SQLite::ColumnText(query, 1)), kSHA1NID);
    entry.sha256 = HashValueFromHex(UText<UTF8>(SQLite::ColumnText(query, 2)), kSHA256NID);
    entry.size = static_cast<std::uint64_t>(SQLite::ColumnInt64(query, 3));
    entry.lastIndexed = SQLite::ColumnInt64(query, 4);
    entry.lastAccessed = SQLite::ColumnInt64(query, 5);
    // The table has no unique key, so of rows whose paths differ only in case, the last one read
    // wins.
    AddEntry(entry);
  }
  // SQLite does not fully close a connection while a prepared statement on it is alive, so the
  // statement goes first.
  query = SQLite::Statement();
  SQLite::CloseDatabase(database);
}

void DownloadCache::UnlinkDigest(const OpenSSLHashValue& digest, const IndexedPtr& indexed) {
  const auto set = byDigest_.find(DigestKey(digest));
  if (set == byDigest_.end()) {
    return;
  }
  // The caller holds lock_. A digest shared by several files keeps its set until the last of them
  // is gone; then the key is erased too, so no empty sets pile up.
  set->second.erase(indexed);
  if (set->second.empty()) {
    byDigest_.erase(set);
  }
}

void DownloadCache::Unlink(std::map<FileLocation, IndexedPtr, PathLess>::iterator stored) {
  const IndexedPtr indexed = stored->second;
  UnlinkDigest(indexed->entry.sha1, indexed);
  UnlinkDigest(indexed->entry.sha256, indexed);
  // Tells a caller still holding this node that it is out of the index; MarkUsed reads the flag.
  indexed->removed = true;
  byPath_.erase(stored);
}

void DownloadCache::AddEntry(const DownloadCacheEntry& entry) {
  const IndexedPtr indexed(new Indexed{entry});
  CriticalSectionLock hold(lock_);
  const auto old = byPath_.find(entry.path);
  if (old != byPath_.end()) {
    // The old node must leave the maps first. Otherwise a file with new contents would still be
    // found by its old digests, and with unchanged digests the set would keep the old node, since
    // both compare equal by path.
    Unlink(old);
  }
  byPath_.emplace(entry.path, indexed);
  for (const OpenSSLHashValue* digest : {&entry.sha1, &entry.sha256}) {
    auto set = byDigest_.find(DigestKey(*digest));
    if (set == byDigest_.end()) {
      set = byDigest_.emplace(std::string(DigestKey(*digest)), IndexedSet()).first;
    }
    set->second.insert(indexed);
  }
}

void DownloadCache::Remove(const DownloadCacheEntry& entry) {
  CriticalSectionLock hold(lock_);
  const auto stored = byPath_.find(entry.path);
  if (stored != byPath_.end()) {
    Unlink(stored);
  }
}

// Takes the lock for one step only, so the caller can touch the disk between steps. The search
// resumes at the first path after the given node, even if that node was removed meanwhile; a null
// node starts at the beginning.
DownloadCache::IndexedPtr DownloadCache::NextWithDigest(const OpenSSLHashValue& digest,
                                                        const IndexedPtr& after) const {
  CriticalSectionLock hold(lock_);
  const auto set = byDigest_.find(DigestKey(digest));
  if (set == byDigest_.end()) {
    return IndexedPtr();
  }
  const auto next = after ? set->second.upper_bound(after) : set->second.begin();
  return next == set->second.end() ? IndexedPtr() : *next;
}

void DownloadCache::MarkUsed(Indexed& used) {
  const Time now = Now();
  CriticalSectionLock hold(lock_);
  if (!used.removed) {
    used.entry.lastAccessed = now;
    return;
  }
  // The node was removed or replaced after the search found it, for instance by a new indexing of
  // the same file. The access time then goes to the entry now at that path, if there is one.
  const auto stored = byPath_.find(used.entry.path);
  if (stored != byPath_.end()) {
    stored->second->entry.lastAccessed = now;
  }
}

DownloadCache::IndexedPtr DownloadCache::FirstTaken(
    const OpenSSLHashValue& digest, const std::function<bool(const FileLocation&)>& take) const {
  for (IndexedPtr file = NextWithDigest(digest, IndexedPtr()); file;
       file = NextWithDigest(digest, file)) {
    // Runs without lock_. Returning false moves on to the next file with the same digest, so one
    // missing copy does not hide another.
    if (take(file->entry.path)) {
      return file;
    }
  }
  return IndexedPtr();
}

// The callback tries to open the file itself and reports success. Only an accepted file counts as
// used, which moves it back in the eviction order.
bool DownloadCache::OpenFile(const OpenSSLHashValue& digest,
                             const std::function<bool(const FileLocation&)>& open) {
  const IndexedPtr opened = FirstTaken(digest, open);
  if (!opened) {
    return false;
  }
  MarkUsed(*opened);
  return true;
}

// A copy, sorted by path, that callers can walk without the lock. Later changes to the index do
// not show in it.
std::vector<DownloadCacheEntry> DownloadCache::Entries() const {
  CriticalSectionLock hold(lock_);
  std::vector<DownloadCacheEntry> entries;
  entries.reserve(byPath_.size());
  for (const auto& [path, indexed] : byPath_) {
    entries.push_back(indexed->entry);
  }
  return entries;
}

// Despite the name, this is the file's last write time as recorded at indexing, which lets
// Synchronize detect a changed file.
std::optional<Time> DownloadCache::LastIndexedTime(const FileLocation& path) const {
  CriticalSectionLock hold(lock_);
  const auto stored = byPath_.find(path);
  if (stored == byPath_.end()) {
    return std::nullopt;
  }
  return stored->second->entry.lastIndexed;
}

void DownloadCache::Add(const FileLocation& source, const MappedHashes& hashes) {
  DownloadCacheEntry entry;
  entry.sha1 = hashes.SHA1();
  entry.sha256 = hashes.SHA256();
  const FileItem item(source);
  entry.path = FileLocation(cacheFolder_, entry.sha1.ToHex().Text());
  entry.size = item.Size();
  // The write time is taken from the source, so if the move preserves it, Synchronize finds a
  // match and does not hash the file again.
  entry.lastIndexed = item.LastWriteTime();
  entry.lastAccessed = Now();
  // Indexed before the move, so the entry may briefly name a file that is not there yet; FindFile
  // and Contains check the disk and pass over it.
  AddEntry(entry);
  ForceMoveFileChecked(source, entry.path);
}

// Counts as a use of the file. Cleanup may still delete it after the path is returned; OpenFile
// lets the caller open it during the search instead.
std::optional<FileLocation> DownloadCache::FindFile(const OpenSSLHashValue& digest) {
  std::optional<FileLocation> found;
  OpenFile(digest, [&found](const FileLocation& path) {
    if (FileAttributes::Read(path) == FileAttributes::kMissing) {
      return false;
    }
    found = path;
    return true;
  });
  return found;
}

// Unlike FindFile, leaves the access time alone, so merely asking does not protect a file from
// eviction.
bool DownloadCache::Contains(const OpenSSLHashValue& digest) {
  return static_cast<bool>(FirstTaken(digest, [](const FileLocation& path) {
    return FileAttributes::Read(path) != FileAttributes::kMissing;
  }));
}

void DownloadCache::IndexFile(const FileLocation& path, const Event& stop) {
  ++indexFileCalls_;
  try {
    HashSet hashes;
    hashes.SetAlgorithms(HashAlgorithmSet(kSHA1NID, kSHA256NID));
    EventInterruptor interruptor(stop);
    // Both digests come from a single read of the file. A stop surfaces as StopRequest, which is
    // swallowed below without adding an entry.
    InterruptibleReceiver receiver(interruptor, hashes);
    SendFileToReceiver(path, receiver);
    const FileItem item(path);
    DownloadCacheEntry entry;
    entry.path = path;
    entry.sha1 = hashes.Receiver(kSHA1NID)->HashValue();
    entry.sha256 = hashes.Receiver(kSHA256NID)->HashValue();
    entry.size = item.Size();
    entry.lastIndexed = item.LastWriteTime();
    entry.lastAccessed = Now();
    AddEntry(entry);
  } catch (const StopRequest&) {
  } catch (const std::exception&) {
    Log(kDebugChannel, "DownloadCache: Failed to index file " + path.Text().StdString() + ": " +
                           DescribeCurrentException().Text().StdString());
  }
}

void DownloadCache::Synchronize(const Event& stop) {
  PathSet seen;
  for (FileLoop loop(cacheFolder_); loop.HasMore(); loop.Next()) {
    if (stop.Wait(0)) {
      // Must not fall through to the removal below: with the folder only partly listed, entries of
      // files not yet reached would be dropped.
      return;
    }
    const FileItem& item = loop.Current();
    if ((item.Attributes() & FileAttributes::kDirectory) != 0) {
      continue;
    }
    const FileLocation path(cacheFolder_, item.Name().Text());
    const Time lastWrite = item.LastWriteTime();
    const std::optional<Time> indexed = LastIndexedTime(path);
    // Any difference counts, not only a newer time: a file indexed at 500 and now dated 400 is
    // hashed again. If hashing fails, the times still differ and the next pass retries.
    if (!indexed || *indexed != lastWrite) {
      IndexFile(path, stop);
    }
    seen.insert(path);
  }
  std::uint64_t total = 0;
  for (const DownloadCacheEntry& entry : Entries()) {
    if (seen.count(entry.path) == 0) {
      Remove(entry);
    } else {
      total += entry.size;
    }
  }
  // Does not wait for the periodic Cleanup when the folder has grown this far; smaller excesses
  // are left to it.
  if (IsOverTwice(total, limitBytes_)) {
    Cleanup(stop);
  }
}

void DownloadCache::Cleanup(const Event& stop) {
  std::vector<DownloadCacheEntry> entries = Entries();
  std::uint64_t total = 0;
  for (const DownloadCacheEntry& entry : entries) {
    total += entry.size;
  }
  if (total <= limitBytes_) {
    return;
  }
  // Least recently used first, which both passes below rely on.
  std::sort(entries.begin(), entries.end(),
            [](const DownloadCacheEntry& a, const DownloadCacheEntry& b) {
              return a.lastAccessed < b.lastAccessed;
            });
  const Time now = Now();
  // Deletes the entry's file and forgets it; false when the file stays.
  const auto evict = [&](const DownloadCacheEntry& entry) {
    try {
      if (FileAttributes::Read(entry.path) != FileAttributes::kMissing) {
        RemoveItemChecked(entry.path);
      }
    } catch (const std::exception&) {
      Log(kDebugChannel, "DownloadCache: failed to delete file " + entry.path.Text().StdString() +
                             ": " + DescribeCurrentException().Text().StdString());
      // The total is not lowered, so the loop goes on to other files, and the second pass may try
      // this one again.
      return false;
    }
    Remove(entry);
    total -= entry.size;
    return true;
  };
  std::vector<bool> evicted(entries.size(), false);
  for (std::size_t i = 0; i < entries.size() && total > limitBytes_; ++i) {
    if (now - entries[i].lastAccessed < minimumAge_) {
      // All later entries were used more recently still, so none of them is old enough either.
      // With a limit of 10 and old files of 3 and 3 before a recent 8, the total drops from 14 to
      // 11 to 8 and the loop ends by itself.
      break;
    }
    if (stop.Wait(0)) {
      return;
    }
    evicted[i] = evict(entries[i]);
  }
  // Above twice the limit the age no longer protects a file: the disk must stay bounded. The most
  // recently used file stays.
  const auto overTwice = [&] { return IsOverTwice(total, limitBytes_); };
  if (!overTwice()) {
    return;
  }
  Log(kCriticalChannel,
      "DownloadCache: cache is over twice its size limit; evicting files used within the last 24 "
      "hours");
  // Stops at twice the limit, not at the limit: with a limit of 10 and three recent files of 8,
  // one eviction takes 24 to 16 and ends it. The bound i + 1 spares the last entry, however large.
  for (std::size_t i = 0; i + 1 < entries.size() && overTwice(); ++i) {
    if (evicted[i]) {
      continue;
    }
    if (stop.Wait(0)) {
      return;
    }
    evicted[i] = evict(entries[i]);
  }
}

// Ignores the stop event, so a commit once begun is carried through, also from the destructor.
void DownloadCache::Commit(const Event&) const {
  const std::vector<DownloadCacheEntry> entries = Entries();
  SQLite::Database database = Open(databasePath_);
  if (commits_ != nullptr) {
    commits_->Opened(database);
  }
  {
    // Deleting and refilling in one transaction means that a process dying midway leaves the
    // previous rows in place.
    SQLite::Transaction transaction(database, SQLite::kImmediateTransaction);
    SQLite::Exec(database, "delete from FILES");
    SQLite::Statement insert = SQLite::Prepare(
        database,
        "insert into FILES ( Path, SHA1, SHA256, Size, LastIndexed, LastAccessed ) values ( ?, ?, "
        "?, ?, ?, ? )");
    for (const DownloadCacheEntry& entry : entries) {
      SQLite::BindText(insert, 1, entry.path.Text());
      SQLite::BindText(insert, 2, entry.sha1.ToHex().Text());
      SQLite::BindText(insert, 3, entry.sha256.ToHex().Text());
      SQLite::BindInt64(insert, 4, static_cast<std::int64_t>(entry.size));
      SQLite::BindInt64(insert, 5, entry.lastIndexed);
      SQLite::BindInt64(insert, 6, entry.lastAccessed);
      insert.Step();
      // SQLite rejects new bindings on a stepped statement until it is reset.
      insert.Reset();
    }
    insert = SQLite::Statement();
    if (commits_ != nullptr) {
      commits_->BeforeCommit();
    }
    transaction.Commit();
  }
  SQLite::CloseDatabase(database);
}

// The tasks capture this, so they must no longer run once the cache is destroyed. Defaults are in
// microseconds: synchronize every 30 seconds, clean up every hour, commit every minute. A crash
// therefore loses about a minute of index changes at the default setting.
void DownloadCache::RegisterTasks(TaskScheduler& scheduler) {
  scheduler.AddPeriodicTask("VYDGather", "Download", "CacheSynchronizeIntervalSeconds")
      .SetUnit(kMicrosecondsPerSecond)
      .SetDefaultInterval(30 * kMicrosecondsPerSecond)
      .SetName("DownloadCacheSynchronize")
      .Commit([this](const Event& stop) { Synchronize(stop); });
  scheduler.AddPeriodicTask("VYDGather", "Download", "CacheCleanupIntervalMinutes")
      .SetUnit(60 * kMicrosecondsPerSecond)
      .SetDefaultInterval(60 * 60 * kMicrosecondsPerSecond)
      .SetName("DownloadCacheCleanup")
      .Commit([this](const Event& stop) { Cleanup(stop); });
  scheduler.AddPeriodicTask("VYDGather", "Download", "CacheCommitIntervalMinutes")
      .SetUnit(60 * kMicrosecondsPerSecond)
      .SetDefaultInterval(60 * kMicrosecondsPerSecond)
      .SetName("DownloadCacheCommit")
      .Commit([this](const Event& stop) { Commit(stop); });
}
