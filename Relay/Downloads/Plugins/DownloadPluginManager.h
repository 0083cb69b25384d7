#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Relay/Interfaces/DownloadPluginInbox.h"
#include "Relay/Downloads/Plugins/DownloadPluginProcess.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Platform/ChildProcess.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Relay/Downloads/Manager/DownloadPlugins.h"

class DownloadSettingsProvider;
class DownloadResultReceiver;
class RegistryChangeWatcher;

// The machine key whose REG_SZ values register the download plug-ins: the value's name is the URL
// scheme as written in URLs, its data the program's absolute path.
inline constexpr char kDownloadPluginsKey[] = "Software\\Tarvok\\Dazovevari Ruruvo\\DownloadPlugins";

// Hands downloads whose URL scheme has a registered plug-in to that external program: one batch and
// one process per protocol and work round. Plug-ins are registered in the relay's settings only
// (kDownloadPluginsKey), mirrored into "DownloadPlugins.db" at construction and whenever the
// machine hive changed before MarkDeadPlugins; a program must pass RefusalOfPluginProgram there and
// CheckedPluginProgram::Check again before each start, which starts the path that was checked. The
// "GatherMain" round runs MarkDeadPlugins, ProcessInboxMessage for
// each "plugin_*" file, SweepDeadPlugins, then the download manager's round, whose start step calls
// HasPluginFor, AddToBatch and StartBatch. Every download handed over ends exactly once in the
// download manager's result callbacks: succeeded or failed by a status message, failed when its
// process ended without reporting it ("The download plugin exited unexpectedly"), when the start
// failed (its message) or the plug-in went before the start ("The download plugin has been
// deleted."), suspended by StopAll or the plug-in's removal.
// Ownership: borrows the receiver of the results (the download manager's hand-over lists), which
// outlives it; owns the database connection, the batches and their processes (a process left
// running when the manager goes keeps running).
// Threads: the "GatherMain" thread; StopAll from the service thread while no round runs.
class DownloadPluginManager : public DownloadPlugins, public DownloadPluginInbox {
 public:
  // Opens (creating) "DownloadPlugins.db", checks its version (DownloadPluginException "Invalid
  // download plugin SQLite database version" for another than 1) and reads the settings.
  DownloadPluginManager(DownloadSettingsProvider& settings, const FileLocation& inbox,
                        DownloadResultReceiver& results);
  ~DownloadPluginManager() override;
  DownloadPluginManager(const DownloadPluginManager&) = delete;
  DownloadPluginManager& operator=(const DownloadPluginManager&) = delete;

  // The URL has a scheme whose plug-in is registered (compared byte for byte).
  bool HasPluginFor(UText<UTF8> url) override;
  std::optional<FileLocation> LookupPlugin(UText<UTF8> protocol);
  // The target joins the pending batch of its URL's scheme under the next download ID.
  void AddToBatch(const DownloadRequestTarget& target, const FileLocation& file) override;
  // Starts every pending batch, in protocol order, under consecutive batch IDs.
  void StartBatch() override;
  // Kills every running batch's process; their downloads are suspended.
  void StopAll() override;
  // Re-reads the settings when the hive changed, then marks every running batch whose process
  // ended.
  void MarkDeadPlugins() override;
  // Fails what the marked batches left and forgets them.
  void SweepDeadPlugins() override;
  // One "plugin_*" file of the inbox: read only when it is a regular file of the relay's account
  // reached without a link; "add" and "remove" are refused (registration lives in the settings),
  // "status" is applied, any other kind discarded. Reading failures raise to the caller, which
  // deletes the file.
  void ProcessInboxMessage(const FileLocation& file) override;
  void AddPlugin(UText<UTF8> protocol, const FileLocation& program);
  void RemovePlugin(UText<UTF8> protocol);
  void ProcessStatusUpdate(std::int64_t batchID, const std::vector<PluginDownloadStatus>& entries);
  // Registers the settings' programs that pass the checks and removes the rows that are gone or no
  // longer pass.
  void SyncPluginsFromSettings();

  // The running batches' IDs with their process IDs (0 without a process).
  std::map<std::int64_t, int> RunningBatchesForTest() const;

 private:
  struct PluginBatch {
    bool dead = false;
    std::int64_t batchID = 0;
    CopiedUString<UTF8> protocol;
    PluginDownloads downloads;
    ChildProcess process;

    void SetIdentity(std::int64_t id, UText<UTF8> name);
    void Start(DownloadResultReceiver& manager, const FileLocation& program,
               const FileLocation& inbox);
    void FailAll(DownloadResultReceiver& manager, UText<UTF8> message);
    void Stop(DownloadResultReceiver& manager);
    bool IsRunning() const { return process.IsRunning(); }
  };

  void InitializeDatabase();
  std::map<std::string, std::string> RegisteredPlugins();

  FileLocation inbox_;
  DownloadResultReceiver& manager_;
  SQLite::Database database_;
  std::map<std::string, PluginBatch> pendingBatches_;
  std::map<std::int64_t, PluginBatch> runningBatches_;
  std::int64_t nextDownloadID_ = 0;
  std::int64_t nextBatchID_ = 0;
  std::unique_ptr<RegistryChangeWatcher> settingsWatcher_;
  // The refusal line last written for each settings entry that did not pass the checks.
  std::map<std::string, std::string> refusals_;
};
