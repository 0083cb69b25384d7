/*
 * Moves downloads from a pending map keyed by protocol to a running map keyed by batch ID, and
 * takes each one out of its batch before reporting its end to manager_. The PLUGINS table stands
 * between the registry and the batches: SyncPluginsFromSettings brings it in line with the
 * settings, and LookupPlugin reads it when a URL is tested and again when its batch starts. A
 * round has to mark dead batches, then apply inbox messages, then sweep, so that the last message
 * of an ended process still counts.
 */
#include "Relay/Downloads/Plugins/DownloadPluginManager.h"

#include <optional>
#include <utility>

#include "Relay/Downloads/Manager/DownloadReceivers.h"
#include "Relay/Downloads/Manager/Errors.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Relay/Downloads/Plugins/CheckedPluginProgram.h"
#include "Relay/Downloads/Plugins/Errors.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileOwnership.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/RegistryChangeWatcher.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

namespace {

constexpr RegistryRoot kMachine = RegistryRoot::kLocalMachine;

// The plug-ins registered in the settings and their batches: the relay's own state, not counted
// against the volume's room.
WriteRoom::Uncounted pluginsRoom;

// The text is already built when the channel is checked, so a switched-off channel saves the
// writing, not the formatting.
void Log(UText<UTF8> channel, const std::string& text) {
  if (IsLogEnabled(channel)) {
    LogLine(channel, UText<UTF8>(text));
  }
}

// Shared by the sync and by PluginBatch::Start so that both word a refusal alike. The sync
// compares whole lines, so a new path or a new reason counts as a new refusal.
std::string RefusalLine(UText<UTF8> protocol, UText<UTF8> path, const std::string& reason) {
  return "DownloadPluginManager: Refusing plugin for protocol: \"" + protocol.StdString() +
         "\" Plugin file: " + path.StdString() + ": " + reason;
}

// Every failure reported from here carries the same kGeneric code; only the text tells the causes
// apart.
DownloadErrorRecord GenericError(UText<UTF8> message) {
  return DownloadErrorRecord{static_cast<std::uint32_t>(DownloadError::kGeneric),
                             CopiedUString<UTF8>(message)};
}

// One step is enough because the statements passed here create tables and return no rows.
void Run(sqlite3* database, UText<UTF8> sql) {
  SQLite::Statement statement = SQLite::Prepare(database, sql);
  statement.Step();
}

}  // namespace

// Batch IDs start at the current time in whole seconds: 1,700,000,000,500,000 microseconds give
// 1700000000, then 1700000001 and so on. IDs of an earlier run are thus unlikely to recur, and a
// status file left over from that run normally finds no batch.
DownloadPluginManager::DownloadPluginManager(DownloadSettingsProvider& settings,
                                             const FileLocation& inbox,
                                             DownloadResultReceiver& results)
    : inbox_(inbox),
      manager_(results),
      database_(SQLite::OpenDatabase(settings.GetDownloadPluginsDatabasePath(), kNoTimeLimit,
                                     pluginsRoom)),
      nextBatchID_(CurrentTime() / kMicrosecondsPerSecond) {
  // Has to come before the sync, which reads and writes PLUGINS.
  InitializeDatabase();
  RegistryKey machine;
  // When the key cannot be opened, settingsWatcher_ stays null and MarkDeadPlugins never re-reads
  // the settings.
  if (RegistryOpenKey(kMachine, "", machine) == 0) {
    settingsWatcher_ = std::make_unique<RegistryChangeWatcher>(
        std::move(machine), true, RegistryChangeWatcher::kNameAndValueChanges);
    // Armed before the first sync, so a change made while the settings are being read is noticed
    // by the next MarkDeadPlugins.
    settingsWatcher_->Arm();
  }
  SyncPluginsFromSettings();
}

DownloadPluginManager::~DownloadPluginManager() = default;

void DownloadPluginManager::InitializeDatabase() {
  Run(database_, "create table if not exists DBINFO (    Version            INTEGER )");
  std::optional<std::int64_t> version;
  {
    // The inner scope ends the select before the insert below writes to the same table.
    SQLite::Statement query = SQLite::Prepare(database_, "select Version from DBINFO");
    if (query.Step() == SQLite::kRow) {
      version = SQLite::ColumnInt64(query, 0);
    }
  }
  // No row means a new file, or one whose creation stopped before the insert; both get version 1.
  // DBINFO has no key, so "replace" would add a second row if this branch ran twice.
  if (!version) {
    SQLite::Statement insert = SQLite::Prepare(
        database_, "replace into DBINFO ( VERSION ) values              (       ? ) ");
    SQLite::BindInt64(insert, 1, 1);
    insert.Step();
  } else if (*version != 1) {
    // Leaves the constructor as well, so no manager exists over a database of another version and
    // PLUGINS is not touched.
    throw DownloadPluginException("Invalid download plugin SQLite database version");
  }
  Run(database_,
      "create table if not exists PLUGINS (     Protocol TEXT NOT NULL,     Plugin   TEXT NOT "
      "NULL,     PRIMARY KEY ( Protocol ) )");
}

// Scheme is read only after HasScheme has confirmed that there is one. Each call with a scheme
// costs a database query.
bool DownloadPluginManager::HasPluginFor(UText<UTF8> url) {
  const URLInfo info(url);
  return info.HasScheme() && LookupPlugin(info.Scheme()).has_value();
}

// Protocol is the primary key, so there is at most one row and a single step settles the answer.
std::optional<FileLocation> DownloadPluginManager::LookupPlugin(UText<UTF8> protocol) {
  SQLite::Statement query =
      SQLite::Prepare(database_, "select Plugin from PLUGINS where Protocol = ?");
  SQLite::BindText(query, 1, protocol);
  if (query.Step() != SQLite::kRow) {
    return std::nullopt;
  }
  return FileLocation(UText<UTF8>(SQLite::ColumnText(query, 0)));
}

// Returns a detached copy in protocol order, which lets SyncPluginsFromSettings add and delete
// rows while it walks the result.
std::map<std::string, std::string> DownloadPluginManager::RegisteredPlugins() {
  std::map<std::string, std::string> rows;
  SQLite::Statement query = SQLite::Prepare(database_, "select Protocol, Plugin from PLUGINS");
  SQLite::StepCursor cursor(query);
  for (SQLite::Statement::Step(cursor); !cursor.IsDone(); SQLite::Statement::Step(cursor)) {
    rows.emplace(SQLite::ColumnText(query, 0), SQLite::ColumnText(query, 1));
  }
  return rows;
}

void DownloadPluginManager::AddToBatch(const DownloadRequestTarget& target,
                                       const FileLocation& file) {
  Log(kDebugChannel, "DownloadPluginManager: Adding download to batch " +
                         FormatDownloadRequestTarget(target).Text().StdString());
  // IDs run across all protocols and rounds. Targets for x, y and x again get 0, 1 and 2, so the
  // batch of x holds 0 and 2.
  const std::int64_t id = nextDownloadID_++;
  // The target must have a URL here; it is dereferenced without a test.
  const std::string protocol = URLInfo(target.URL()->Text()).Scheme().StdString();
  PluginBatch& batch = pendingBatches_[protocol];
  batch.downloads.emplace(id, PluginDownload{target, file});
}

void DownloadPluginManager::StartBatch() {
  if (!pendingBatches_.empty()) {
    Log(kDebugChannel, "DownloadPluginManager: About to start plugins for batch of " +
                           std::to_string(pendingBatches_.size()) + " downloads");
  }
  std::map<std::string, PluginBatch> pending;
  // Emptied before anything starts, so the next round collects into a fresh map and nothing a
  // result callback adds can disturb the loop below.
  pending.swap(pendingBatches_);
  for (auto& [protocol, batch] : pending) {
    // The number is used up even when the lookup below finds no program.
    const std::int64_t id = nextBatchID_++;
    // Looked up again because the row may have gone since HasPluginFor accepted the URL.
    const std::optional<FileLocation> program = LookupPlugin(UText<UTF8>(protocol));
    if (!program) {
      batch.FailAll(manager_, "The download plugin has been deleted.");
      continue;
    }
    // Stored before the start, so a batch that fails to start also stays here, without process or
    // downloads, until it is marked and swept.
    PluginBatch& running = runningBatches_[id];
    running = batch;
    running.SetIdentity(id, UText<UTF8>(protocol));
    running.Start(manager_, *program, inbox_);
  }
}

// The batches stay in the map with their downloads taken out; the next mark and sweep drops them
// and finds nothing to fail. Pending batches are not touched.
void DownloadPluginManager::StopAll() {
  for (auto& [id, batch] : runningBatches_) {
    batch.Stop(manager_);
  }
}

void DownloadPluginManager::MarkDeadPlugins() {
  if (settingsWatcher_ && settingsWatcher_->HasChanged()) {
    // Armed again before the read: a change that arrives during the sync then triggers another one
    // in the next round instead of being lost.
    settingsWatcher_->Arm();
    SyncPluginsFromSettings();
  }
  // Only sets the flag. The ended process may have left a message in the inbox, which has to be
  // applied before its remaining downloads are failed.
  for (auto& [id, batch] : runningBatches_) {
    if (!batch.IsRunning()) {
      batch.dead = true;
    }
  }
}

// Goes by the flag, not by the process state. A process that ended after the marking may have
// written a message that this round has not read, so its batch waits for the next round.
void DownloadPluginManager::SweepDeadPlugins() {
  for (auto it = runningBatches_.begin(); it != runningBatches_.end();) {
    if (it->second.dead) {
      it->second.FailAll(manager_, "The download plugin exited unexpectedly");
      it = runningBatches_.erase(it);
    } else {
      ++it;
    }
  }
}

void DownloadPluginManager::ProcessInboxMessage(const FileLocation& file) {
  WindowsPlatform::FileReadingPath path;
  // Only the name of `file` is used, looked up below inbox_, whatever folder the caller's location
  // has.
  if (!OpenRelayOwnedFileBelow(path, inbox_, file.Name())) {
    Log(kCriticalChannel,
        "DownloadPluginManager: Ignoring inbox file not owned by the relay's account: " +
            file.Text().StdString());
    return;
  }
  // Reads through the path the check above filled in, not through `file`, so what is parsed is
  // what passed.
  FileReader reader(path, 0);
  // The whole message is parsed before any of it is applied, so a malformed entry raises while
  // every download of the batch is still in place.
  const DownloadPluginMessage message = ReadDownloadPluginMessage(reader);
  switch (message.kind) {
    case DownloadPluginMessage::kAdd:
    case DownloadPluginMessage::kRemove:
      Log(kCriticalChannel,
          "DownloadPluginManager: Ignoring plugin registration in inbox; plug-ins are registered "
          "in the relay's settings: " +
              file.Text().StdString());
      return;
    case DownloadPluginMessage::kStatus:
      if (!message.batchID) {
        Log(kDebugChannel, "DownloadPluginManager: received status update from plugin null");
        return;
      }
      ProcessStatusUpdate(*message.batchID, message.statuses);
      return;
    default:
      Log(kDebugChannel, "DownloadPluginManager: Unrecognized plugin message in inbox; discarding " +
                             file.Text().StdString());
  }
}

// Checks nothing itself; the sync does so before calling. "Replace" works on the primary key, so a
// known protocol gets the new program, while its running batches go on with the old one.
void DownloadPluginManager::AddPlugin(UText<UTF8> protocol, const FileLocation& program) {
  Log(kCriticalChannel, "DownloadPluginManager: Adding plugin for protocol: \"" +
                            protocol.StdString() + "\" Plugin file: " +
                            program.Text().StdString());
  SQLite::Statement statement = SQLite::Prepare(
      database_,
      "replace into PLUGINS ( Protocol, Plugin ) values               (        ?,      ? ) ");
  SQLite::BindText(statement, 1, protocol);
  SQLite::BindText(statement, 2, program.Text());
  statement.Step();
}

void DownloadPluginManager::RemovePlugin(UText<UTF8> protocol) {
  Log(kCriticalChannel,
      "DownloadPluginManager: Removing plugin for protocol: " + protocol.StdString());
  // Several rounds can leave more than one running batch for a protocol, so the search does not
  // stop at the first. A pending batch is left alone and fails in StartBatch, where its row is
  // missing.
  for (auto it = runningBatches_.begin(); it != runningBatches_.end();) {
    if (it->second.protocol.Text() == protocol) {
      it->second.Stop(manager_);
      it = runningBatches_.erase(it);
    } else {
      ++it;
    }
  }
  SQLite::Statement statement =
      SQLite::Prepare(database_, "delete from PLUGINS where Protocol = ?");
  SQLite::BindText(statement, 1, protocol);
  statement.Step();
}

// Unknown batch and download IDs are skipped, and so is a repeated entry, since its first
// occurrence removed the download. With 0, 1 and 2 open, entries for 0, 0 and 1 end two downloads
// and leave the batch with 2.
void DownloadPluginManager::ProcessStatusUpdate(std::int64_t batchID,
                                                const std::vector<PluginDownloadStatus>& entries) {
  Log(kDebugChannel,
      "DownloadPluginManager: received status update from plugin " + std::to_string(batchID));
  const auto found = runningBatches_.find(batchID);
  if (found == runningBatches_.end()) {
    return;
  }
  PluginBatch& batch = found->second;
  for (const PluginDownloadStatus& entry : entries) {
    const auto download = batch.downloads.find(entry.downloadID);
    if (download == batch.downloads.end()) {
      continue;
    }
    // Copied because the erase below destroys the map entry that holds it.
    const DownloadRequestTarget target = download->second.target;
    batch.downloads.erase(download);
    if (entry.success) {
      manager_.DownloadSucceeded(target, std::nullopt);
    } else {
      manager_.DownloadFailed(
          target, GenericError(entry.error ? entry.error->Text() : UText<UTF8>("No error specified")));
    }
  }
  // Must stay after the loop, as `batch` refers into the erased element. The batch goes as soon as
  // nothing is open, whether or not its process has ended.
  if (batch.downloads.empty()) {
    runningBatches_.erase(found);
  }
}

// Collects the wanted programs first, then edits the table by difference. If the table holds a=/p1
// and b=/q and the settings a=/p2 and c=/r, b is removed, a replaced and c added. When the key
// cannot be opened nothing is wanted, so every row is removed and its running batches are stopped.
void DownloadPluginManager::SyncPluginsFromSettings() {
  std::map<std::string, std::string> wanted;
  std::map<std::string, std::string> refusals;
  RegistryKey key;
  if (RegistryOpenKey(kMachine, kDownloadPluginsKey, key) == 0) {
    CopiedUString<UTF8> name;
    for (std::uint32_t index = 0; RegistryEnumValue(key, index, name) == 0; ++index) {
      AutoUString<UTF8> path;
      if (name.IsEmpty() || !RegistryReadString(kMachine, kDownloadPluginsKey, name.Text(), path)) {
        continue;
      }
      if (const std::optional<std::string> reason = RefusalOfPluginProgram(path.Text())) {
        // Said once while the entry stays as it is, however often the hive changes.
        const std::string line = RefusalLine(name.Text(), path.Text(), *reason);
        // Compares with the previous pass, which refusals_ still holds at this point.
        const auto said = refusals_.find(name.Text().StdString());
        if (said == refusals_.end() || said->second != line) {
          Log(kCriticalChannel, line);
        }
        refusals.emplace(name.Text().StdString(), line);
        continue;
      }
      wanted.emplace(name.Text().StdString(), path.Text().StdString());
    }
  }
  // Keeps only this pass's refusals. An entry that was deleted or now passes is forgotten, so a
  // later refusal of it is logged again.
  refusals_.swap(refusals);
  const std::map<std::string, std::string> registered = RegisteredPlugins();
  for (const auto& [protocol, program] : registered) {
    if (!wanted.contains(protocol)) {
      RemovePlugin(UText<UTF8>(protocol));
    }
  }
  for (const auto& [protocol, program] : wanted) {
    const auto row = registered.find(protocol);
    // An unchanged row is not rewritten, which also keeps the "Adding plugin" line from repeating
    // at every hive change.
    if (row == registered.end() || row->second != program) {
      AddPlugin(UText<UTF8>(protocol), FileLocation(UText<UTF8>(program)));
    }
  }
}

std::map<std::int64_t, int> DownloadPluginManager::RunningBatchesForTest() const {
  std::map<std::int64_t, int> batches;
  for (const auto& [id, batch] : runningBatches_) {
    batches.emplace(id, batch.process.ProcessId());
  }
  return batches;
}

// Needed before Start, which hands batchID to the process and names the protocol in a refusal.
// RemovePlugin finds the batch by the protocol set here.
void DownloadPluginManager::PluginBatch::SetIdentity(std::int64_t id, UText<UTF8> name) {
  batchID = id;
  protocol = CopiedUString<UTF8>(name);
}

// Turns a standard exception into failed downloads instead of letting it out, so StartBatch goes
// on with the next protocol.
void DownloadPluginManager::PluginBatch::Start(DownloadResultReceiver& manager,
                                               const FileLocation& program,
                                               const FileLocation& inbox) {
  try {
    std::optional<CheckedPluginProgram> checked;
    try {
      checked = CheckedPluginProgram::Check(program.Text());
    } catch (const PluginProgramRefused& refused) {
      // The same line goes to the log and, through the exception, into the error of each download
      // in the batch.
      const std::string line =
          RefusalLine(protocol.Text(), program.Text(), refused.Message().StdString());
      Log(kCriticalChannel, line);
      throw DownloadPluginException(UText<UTF8>(line));
    }
    process = DownloadPluginProcess(*checked, batchID, inbox, downloads);
  } catch (const std::exception&) {
    try {
      FailAll(manager, DescribeCurrentException().Text());
    } catch (const std::exception&) {
      // The batch stays without a process and is swept as dead.
    }
  }
}

// The downloads leave the batch before the first report, so a later call, such as the sweep after
// a failed start, reports none of them twice.
void DownloadPluginManager::PluginBatch::FailAll(DownloadResultReceiver& manager,
                                                 UText<UTF8> message) {
  PluginDownloads failing;
  failing.swap(downloads);
  for (const auto& [id, download] : failing) {
    manager.DownloadFailed(download.target, GenericError(message));
  }
}

void DownloadPluginManager::PluginBatch::Stop(DownloadResultReceiver& manager) {
  // Comes before the reports, so the receiver hears of a suspension only after the program has
  // been told to end.
  process.Terminate();
  PluginDownloads stopping;
  stopping.swap(downloads);
  for (const auto& [id, download] : stopping) {
    manager.DownloadSuspended(download.target);
  }
}
