#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Relay/GatherService/GatherState/ExpectedSiteVersion.h"
#include "Relay/GatherService/GatherState/GatherRequest.h"
#include "Relay/GatherService/GatherState/GatherStateFile.h"
#include "Relay/GatherService/GatherState/SiteStatus.h"
#include "Relay/Interfaces/GatherSiteVersions.h"
#include "Relay/Interfaces/StaleSiteClean.h"
#include "Relay/Interfaces/ParentSiteVersions.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

class GatherOptionsManager;
class MirrorDirectoryLock;
class OutgoingNotificationQueue;
class URLToGatherIDMap;

// The relay's memory of the content sites it mirrors: one SiteStatus per site ID (the number of the
// site-ID map), the action-site epoch (1 January 1970: none known yet), and the first-in first-out
// queue of gather requests that wait for the gather thread. Records and epoch live in
// "GatherState.xml" of the inbox folder (GatherStateFile.h), loaded at construction and written
// after every commit, site clean and epoch change and at destruction; the queue lives in memory
// only.
//
// At construction a record whose site ID has no URL in the map is dropped with the critical line
// "Dropping gather state of site id {id}: no URL in the site map.", and the map's NextID is moved
// past every ID of the file, so that no site is ever served from another site's folder.
//
// Time limits (settings of the options): "UpstreamCheckPeriodMinutes", read once at construction,
// for IsRefreshDue; "SiteVersionPollingPeriod", read at each question, for the parent's version;
// "PreGatherThresholdMinutes", read at each use, beyond which a site counts as not asked for.
// Queue bounds: at most GetMaxSiteIDs requests wait; a further one is logged on debug as
// "QueueSiteGatherRequestImplementation, Not Queued--Queue Full: {url}" and dropped.
//
// The parent's version of a site comes from `parent` (raising UnableToGetVersionFromParent when
// the parent cannot tell).
//
// The folders of the mirror root are locked against each other's deletion in `mirrorLocks`, which
// the site clean, the epoch check and the gathers and unpacks of its sites share (MirrorLocks).
//
// Ownership: borrows the options, the map, the notification queue, the parent and the mirror
// locks, which must outlive it.
// Threads: any thread. One re-entrant lock serializes every operation on the records, the queue,
// the epoch and the file; the map and the notification queue are called with it held (neither
// calls back), the parent is asked with it released.
class GatherState : public GatherSiteVersions, public StaleSiteClean {
 public:
  GatherState(const FileLocation& inboxFolder, GatherOptionsManager& options, URLToGatherIDMap& map,
              OutgoingNotificationQueue& notifications, ParentSiteVersions& parent,
              MirrorDirectoryLock& mirrorLocks);
  // Saves; a failure logs "Unable to write GatherState to disk in GatherState destructor!" on
  // critical.
  ~GatherState() override;
  GatherState(const GatherState&) = delete;
  GatherState& operator=(const GatherState&) = delete;

  // The locks of the mirror root's folders.
  MirrorDirectoryLock& MirrorLocks() noexcept { return mirrorLocks_; }

  // Writes the file (the caller may hold the lock); false on any failure, the old file kept.
  bool Save();

  // Lookups. A URL without site ID logs "Unable to find site id for URL: {url}" on critical, an ID
  // without record "Unable to find site status for site id: {id}"; both raise NoSiteIDMatchesURL.
  std::uint32_t SiteIDForURL(UText<UTF8> url);
  // True only for a mapped URL with a record and a committed location; never raises.
  bool IsSiteGathered(UText<UTF8> url);
  FileLocation GetSiteFolder(UText<UTF8> url);
  FileLocation GetSiteFolder(std::uint32_t siteID);
  std::uint32_t GetCommittedVersion(UText<UTF8> url);
  std::uint32_t GetCommittedVersionCRC(UText<UTF8> url);
  ManyVersion GetCommittedManyVersion(UText<UTF8> url);

  // Locations of the committed version's archives and lists; nothing is tested for existence.
  // committed folder + "__fullsite", "__sdirlistc" / "__sdirlist".
  FileLocation GetSingleFullSiteArchive(UText<UTF8> url);
  FileLocation GetSiteDirectoryList(UText<UTF8> url, bool compressed);
  // In the site's many-dir-lists folder, with {sha1} the ManyVersionSHA1 of the committed
  // many-version: "__mdirlistc_{sha1}" / "__mdirlist_{sha1}", "__fullsite_{sha1}",
  // "__alldiffs_{sha1}", "__diffsite_{from}_to_{sha1}". `from` must be 40 hexadecimal digits (taken
  // in lower case); any other text gives the empty location.
  FileLocation GetManyDirectoryList(UText<UTF8> url, bool compressed);
  FileLocation GetFullSiteArchive(UText<UTF8> url);
  FileLocation GetAllDiffsArchive(UText<UTF8> url);
  FileLocation GetDiffSiteArchive(UText<UTF8> url, UText<UTF8> from);
  // The site folder's "manydirlists_{id}", created when missing.
  FileLocation GetManyDirListsFolder(std::uint32_t siteID);

  // Never raises: an unknown site is code 16 "GetStatus: Unable to find site id for URL: {url}".
  SiteGatherStatus GetStatus(UText<UTF8> url);
  // LastRequestedTime := now.
  void MarkRequested(UText<UTF8> url);
  // The site never completed, completed in the future, or longer ago than the upstream check
  // period.
  bool IsRefreshDue(UText<UTF8> url);
  // The parent's version as last learnt; without cachedOnly the parent is asked (lock released)
  // once the polling period has passed since the last question. A parent that cannot tell leaves
  // the cached value, sets ParentPollFailed and the question is asked again at the next call.
  std::uint32_t GetParentSiteVersion(UText<UTF8> url, bool cachedOnly);
  std::uint32_t GetParentSiteVersionCRC(UText<UTF8> url, bool cachedOnly);
  // For every mapped site with a committed folder, (version, CRC) of the parent: from the cache
  // alone for a site nobody asked for within the pre-gather threshold.
  ExpectedSiteVersionMap GetExpectedSiteVersions() override;

  // Queues a gather of the URL's site (a new URL gets a site ID). A URL that cannot get one logs
  // "Unable to create site id for URL: {url}" on critical and raises UnableToGenerateSiteID. The
  // request is dropped, with its debug line, for an integral version of a site that is not
  // external, a version already pending, one already queued, or a full queue.
  void QueueSiteGatherRequest(UText<UTF8> url, const ExpectedSiteVersion& expected,
                              std::uint32_t reserved, std::uint32_t requesterVersion,
                              const ManyVersion& requesterManyVersion, bool isWebUISite);
  void QueueSiteGatherRequest(UText<UTF8> url, const ExpectedSiteVersion& expected,
                              std::uint32_t reserved, bool isWebUISite);
  // The oldest queued request, taken out; null when none waits.
  std::unique_ptr<GatherRequest> TakeNextGatherRequest();

  // Outcomes of gathers; an unknown site ID is logged on critical ("Call to {operation} with
  // unknown site id: {id}") and otherwise ignored. NoSuchGatherSiteID passes through where a
  // record's URL is needed and missing.
  // The committed files are damaged: queues a refresh unless `version` is not 0 and below the
  // committed one.
  void CorruptedSiteGather(std::uint32_t siteID, std::uint32_t version, UText<UTF8> message,
                           bool fileErrorRefresh);
  // Logged on critical, or on debug for a "not found" of a site without any version or when
  // "GatherFailedAsError" is 0; the record fails. The file is not written.
  void FailedSiteGather(std::uint32_t siteID, const ExpectedSiteVersion& expected,
                        UText<UTF8> message);
  // The record fails and its last request is queued again.
  void RetrySiteGather(std::uint32_t siteID, const ExpectedSiteVersion& expected,
                       UText<UTF8> message);
  // Saves the revocation store; the record confirms the version.
  void GatheredSameVersion(std::uint32_t siteID, const ExpectedSiteVersion& expected,
                           UText<UTF8> message);
  // Saves the revocation store; a version already held only confirms, a newer one commits, saves
  // the file and announces the version (action site: NotifyActionSiteVersion; external site:
  // NotifySiteVersion; other sites: NotifySiteManyVersion).
  void SuccessfulSiteGather(std::uint32_t siteID, UText<UTF8> message, std::uint32_t version,
                            const ManyVersion& manyVersion, const ExpectedSiteVersion& expected,
                            const FileLocation& location);
  // The parent's news: a new version of the action site, or of the sites whose URL's complemented
  // CRC-32 is urlHash. Each records the value and queues a gather of a site asked for within the
  // pre-gather threshold whose value changed. True when nothing was queued.
  bool NewActionSiteVersion(std::uint32_t version, bool isCRC) override;
  bool NewSiteVersionByURLHash(std::uint32_t version, std::uint32_t urlHash, bool isCRC) override;
  // Before an archive of the site is unpacked: marks an idle record pending (an absent version)
  // and answers true. A busy record is tried 10 times, CurrentClock().Sleep(1 s) between, then
  // "Unable to load archive for site id {id}.  Unable to acquire lock after 10 seconds." on
  // critical and false. A mapped site without record (never gathered) gets one; an ID that the map
  // does not know: "Attempt to load archive for missing site id {id}." and false.
  bool LoadArchive(std::uint32_t siteID);

  // Forgets the sites whose last parent question failed and that nobody asked for in `days` days,
  // with their URLs and, after the lock is released, the site folder's entries of every gathered
  // version ("enterprisemirror_{id}_*" or "manymirror_{id}_*"). A folder whose mirror directory
  // lock is held is kept ("Mirror folder in use, not deleted: {path}" on debug). Never raises:
  // failures are logged on critical.
  void CleanStaleSites(std::uint32_t days) override;
  // Compares a gathered site's action-site epoch with the stored one. Equal: false. None stored:
  // stores it, saves, false. Changed on the action site: forgets every action, custom, operator
  // and mailbox site (records, URLs, their "enterprisemirror_" folders), every "manydirlists_"
  // folder and the gather cache, keeps external sites, stores the epoch, saves, true; a folder whose
  // mirror directory lock is held is kept with the "in use" line (the gather state's lock is held
  // first, then the mirror lock's for a moment; a token is never waited for). Changed on another
  // site: InvalidActionSiteEpoch, nothing changed.
  bool CheckActionSiteEpoch(std::uint32_t siteID, const DateTime& epoch);

  std::optional<SiteStatus> SiteStatusForTest(std::uint32_t siteID);
  DateTime ActionSiteEpochForTest();
  std::size_t QueuedRequestsForTest();

 private:
  SiteStatus& FindSiteStatus(std::uint32_t siteID);
  SiteStatus* FindSiteStatusOrNull(std::uint32_t siteID);
  SiteStatus& SiteForURL(UText<UTF8> url);
  void QueueSiteGatherRequestImplementation(const GatherRequest& request);
  void NotifyClients(std::uint32_t siteID);
  bool NewSiteVersion(std::uint32_t siteID, std::uint32_t version, bool isCRC);
  std::uint32_t AskParent(UText<UTF8> url, bool useCRC, bool cachedOnly);
  // The file that `name` forms in the site's lists folder for its committed many-version.
  using ManyDirListsNamer =
      std::function<FileLocation(const FileLocation& listsFolder, const ManyVersion& version)>;
  FileLocation ManyDirListsFile(UText<UTF8> url, const ManyDirListsNamer& name);
  void SaveRevocationList();

  GatherOptionsManager& options_;
  URLToGatherIDMap& map_;
  MirrorDirectoryLock& mirrorLocks_;
  OutgoingNotificationQueue& notifications_;
  ParentSiteVersions& parent_;
  Mutex lock_;
  std::deque<GatherRequest> queue_;
  SiteStatusMap sites_;
  Time upstreamCheckPeriod_;
  FileLocation file_;
  DateTime epoch_;
};
