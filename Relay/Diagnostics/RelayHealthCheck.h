#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class GatherOptionsManager;
class GatherState;
class MailboxState;
class TaskScheduler;
class URLToGatherIDMap;
class VolumeRoom;

// Where the health check hands what it finds: a damaged site to a new gather, damaged mailbox
// files (by SHA-1) and certificates (by number) to the mailbox recovery. The relay's are the
// gather state's CorruptedSiteGather (its file-error refresh off) and the mailbox state's
// RecoverFromCorruption. Called on the thread that runs the check.
class RelayHealthCheckRepairs {
 public:
  virtual ~RelayHealthCheckRepairs() = default;
  virtual void CorruptedSiteGather(std::uint32_t siteID, std::uint32_t version,
                                   UText<UTF8> message) = 0;
  // Called only when either list holds something.
  virtual void RecoverFromCorruption(const std::vector<OpenSSLHashValue>& files,
                                     const std::vector<std::uint32_t>& certificates) = 0;
};

// The check of the relay's stores: it re-reads what the relay keeps on disk and hands what is
// damaged to the owner that fetches it again. A run, all lines on "debug":
// 1. "Health Check start".
// 2. Mirrored sites ("Checking mirrored sites" ... "Checking mirrored sites end"): in each folder
//    of the sites folder whose name holds "manydirlists_" or "enterprisemirror_", the files named
//    "__*": a name holding "__mdirlist" or "__sdirlist" is read as a file list, any other is
//    unpacked as an archive into a scratch folder under the unpack directory, under the gather's
//    extract limit (an archive over it counts as damaged) and the volume's room (VolumeWriteRoom:
//    a block it refuses ends that folder's examination as a failure, reporting nothing), the
//    scratch folder emptied after each.
//    The first damaged file writes "Corrupted file: {path}" and ends that folder's examination;
//    the site is then taken from the folder name ("enterprisemirror_12_345": site 12, version
//    345; "manydirlists_12": site 12, version 0), "Cleanup corrupted site: {id}" is written and
//    the site reported with the file's name as the message. A name without "_" gives "Unable to
//    find site id for current directory: {name}" and no report.
// 3. Mailbox ("Checking mailbox" ... "Checking mailbox end"): every file below the mailbox's
//    "files" must hash (SHA-1) to its name; a mismatch or a read that fails writes "Corrupted
//    file: {path}" and its SHA-1 goes to the recovery, the file left in place; a name that is no
//    SHA-1 in hexadecimal writes "Unable to check file: {path}, removing it" and the file is
//    deleted ("Unable to delete file {error}" when that fails). Every file directly in
//    "certificates" must be a readable certificate; one that is not writes "Corrupted certificate:
//    {path}" and its number (the name before its extension) goes to the recovery, or, when the
//    name is no number, "Unable to check certificate: {path}, removing it" and it is deleted
//    ("Unable to delete certificate {error}").
// 4. Gather state ("Checking GatherState directories" ... "Checking GatherState directories end"):
//    for every gathered site, "Checking site with gather URL {url}", then its site folder with
//    "__fullsite" and its "manydirlists_{id}" folder with the committed many-version's
//    "__fullsite_{sha1}": a folder that is gone writes "Folder {path} does not exist anymore.", a
//    file that is gone "File {path} is missing.", and the site is reported with that path as the
//    message and its committed version.
// 5. "Health Check end".
// Symbolic links are skipped everywhere: never followed, hashed, unpacked or deleted. The failure
// of one site folder or gathered site (a folder name whose site ID or version is no number, an
// unmapped URL) writes a "critical" line "Health check of {what} failed: {error}" and the run goes
// on; a failure of a whole step (the scratch folder cannot be made, the sites folder cannot be
// listed, the recovery raising) ends the run with that exception.
// Settings (client settings of "VYDRelay" "HealthCheck", read by Schedule): Enable (0),
// EnableAtStartup (0), IntervalMinutes (60), and HealthCheckIntervalMinutes, in seconds (default
// IntervalMinutes x 60), read by the scheduler before each run.
// Ownership: borrows what it is given, which must outlive it and the scheduler's threads.
// Threads: runs on the start-up thread (Schedule) and the scheduler's "PeriodicTasks" thread; it
// keeps no state between runs and takes no lock of its own.
class RelayHealthCheck {
 public:
  // What the check examines and whom it tells. `onArchiveUnpacked`, when given, runs with the
  // scratch folder after each "__*" file is examined (an archive unpacked whole or cut short by a
  // failure) and before the folder is emptied; the relay gives none, a test measures what reached
  // the disk.
  RelayHealthCheck(GatherOptionsManager& options, URLToGatherIDMap& siteMap,
                   GatherState& gatherState, const FileLocation& mailboxFolder,
                   RelayHealthCheckRepairs& repairs, VolumeRoom& room,
                   std::function<void(const FileLocation& scratch)> onArchiveUnpacked = {});
  // The relay's: the mailbox state's folder, damaged sites to the gather state and damaged
  // mailbox files and certificates to MailboxState::RecoverFromCorruption.
  RelayHealthCheck(GatherOptionsManager& options, URLToGatherIDMap& siteMap,
                   GatherState& gatherState, MailboxState& mailboxState, VolumeRoom& room);
  ~RelayHealthCheck();
  RelayHealthCheck(const RelayHealthCheck&) = delete;
  RelayHealthCheck& operator=(const RelayHealthCheck&) = delete;

  // Reads the settings. EnableAtStartup: "Health Check enabled at startup" and one run now, on
  // this thread; its failure is the "critical" line "Health check at startup failed: {error}" and
  // nothing more. Enable: "Health Check enabled every: {IntervalMinutes} min" and the periodic task
  // "HealthCheck". Called once, before the scheduler starts.
  void Schedule(TaskScheduler& scheduler);

  // One whole check (above).
  void Run();

 private:
  void CheckMirroredSites();
  void CheckSiteFolder(const FileLocation& folder, const FileLocation& scratch,
                       std::uint64_t limitBytes);
  void ReportSite(UText<UTF8> folderName, UText<UTF8> fileName);
  void CheckMailbox();
  std::vector<OpenSSLHashValue> CheckFiles(const FileLocation& folder);
  std::vector<std::uint32_t> CheckCertificates(const FileLocation& folder);
  void CheckGatherStateDirectories();
  void CheckMissingItems(const FileLocation& folder, const FileLocation& file,
                         std::uint32_t siteID, std::uint32_t version);

  // The repairs this check made for itself (the relay's), or none.
  std::unique_ptr<RelayHealthCheckRepairs> storeRepairs_;
  GatherOptionsManager& options_;
  URLToGatherIDMap& siteMap_;
  GatherState& gatherState_;
  const FileLocation mailboxFolder_;
  RelayHealthCheckRepairs& repairs_;
  VolumeRoom& room_;
  const std::function<void(const FileLocation&)> onArchiveUnpacked_;
};
