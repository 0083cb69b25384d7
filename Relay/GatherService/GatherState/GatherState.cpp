/*
 * Keeps a record for each site, the queue of gathers to run and the action-site epoch. A request
 * passes the checks of QueueSiteGatherRequestImplementation into queue_, leaves through
 * TakeNextGatherRequest, and its outcome comes back through SuccessfulSiteGather,
 * GatheredSameVersion, FailedSiteGather or RetrySiteGather, which update the record. lock_ guards
 * sites_, queue_ and epoch_; methods take it again while they already hold it, so it must be
 * re-entrant. It is released while the parent is asked and during pauses, so a pointer or
 * reference into sites_ must be looked up afresh afterwards.
 */
#include "Relay/GatherService/GatherState/GatherState.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include "Relay/GatherService/GatherState/Errors.h"
#include "Relay/GatherService/MirrorFolders/MirrorFolderNames.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/SiteNames/Errors.h"
#include "Relay/SiteNames/GatherSiteURL.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Relay/Notification/ClientMessage.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStoreFile.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// Ten attempts, each followed by a pause of one second, make up the 10 seconds that LoadArchive
// names in its log line; change the text along with these two values.
constexpr int kLoadArchiveAttempts = 10;
constexpr std::int64_t kLoadArchivePause = kMicrosecondsPerSecond;
constexpr UText<UTF8> kQueueLine = "QueueSiteGatherRequestImplementation, ";
constexpr UText<UTF8> kEnterpriseMirrorPrefix = "enterprisemirror_";
constexpr UText<UTF8> kManyDirListsPrefix = "manydirlists_";

// Writes all parts as one message through a fold over operator<<. Nothing is streamed when the
// channel is off, but the caller's arguments are evaluated either way.
template <class... Parts>
void Log(UText<UTF8> channel, const Parts&... parts) {
  if (IsLogEnabled(channel)) {
    LogMessage message(channel);
    (message << ... << parts);
  }
}

// now - then; negative when `then` lies ahead, the largest value when the difference does not fit
// (a check time at the smallest Time).
std::int64_t Elapsed(Time now, Time then) {
  std::int64_t elapsed = 0;
  // The builtin reports a difference that does not fit instead of running into undefined signed
  // overflow. With `then` at the smallest Time and `now` at 0 the difference is one too large, and
  // the result is the largest value, so the check counts as long overdue.
  if (__builtin_sub_overflow(now, then, &elapsed)) {
    return then > now ? -1 : std::numeric_limits<std::int64_t>::max();
  }
  return elapsed;
}

// The result points into `text` and is good only while that string lives unchanged.
UText<UTF8> View(const std::string& text) { return UText<UTF8>(text); }

bool StartsWithIgnoringASCIICase(UText<UTF8> text, UText<UTF8> prefix) {
  if (text.Length() < prefix.Length()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.Length(); ++i) {
    // Only A to Z are folded, so the locale plays no part and the bytes of multi-byte UTF-8
    // characters are compared as they are.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(text.begin()[i]) != lower(prefix.begin()[i])) {
      return false;
    }
  }
  return true;
}

// Reads the whole listing before returning, so callers can delete the entries without disturbing a
// loop that is still walking the folder.
std::vector<FileItem> ListFolder(const FileLocation& folder, UText<UTF8> pattern) {
  std::vector<FileItem> items;
  for (FileLoop loop(folder, pattern); loop.HasMore(); loop.Next()) {
    items.push_back(loop.Current());
  }
  return items;
}

}  // namespace

// The upstream check period is read once here, so a later change of that option does not reach
// IsRefreshDue in this object. The polling period, the pre-gather threshold and the queue limit
// are read at each use.
GatherState::GatherState(const FileLocation& inboxFolder, GatherOptionsManager& options,
                         URLToGatherIDMap& map, OutgoingNotificationQueue& notifications,
                         ParentSiteVersions& parent, MirrorDirectoryLock& mirrorLocks,
                         RevocationStore& revocations)
    : options_(options),
      map_(map),
      mirrorLocks_(mirrorLocks),
      notifications_(notifications),
      parent_(parent),
      revocations_(revocations),
      upstreamCheckPeriod_(options.GetUpstreamCheckPeriod()),
      file_(inboxFolder.Child(FileName("GatherState.xml"))) {
  LoadGatherStateFile(file_, sites_, epoch_);
  // A record is only sound with the URL its ID was given for: a map that lost the pair would hand
  // the ID to another site, which would then be served this site's folder.
  std::uint32_t largestID = 0;
  for (auto site = sites_.begin(); site != sites_.end();) {
    // Taken before the URL check, so that dropped IDs count too: with records 3 and 9, where 9 has
    // no URL, record 9 goes but IDs are still reserved through 9.
    largestID = std::max(largestID, site->first);
    try {
      // Called only for its exception. The iterator moves on here when the record stays, and
      // through the result of erase when it goes.
      map_.GetURL(site->first);
      ++site;
    } catch (const NoSuchGatherSiteID&) {
      Log(kCriticalChannel, "Dropping gather state of site id ", site->first,
          UText<UTF8>(": no URL in the site map."));
      site = sites_.erase(site);
    }
  }
  // 0 means that no record was loaded; the map also answers 0 for a URL without an ID, so it is no
  // site's number.
  if (largestID != 0) {
    map_.ReserveIDsThrough(largestID);
  }
}

GatherState::~GatherState() {
  // Save reports a std::exception as false, so a failed write ends in a log line here instead of
  // an exception leaving the destructor, which would end the process.
  if (!Save()) {
    LogLine(kCriticalChannel, "Unable to write GatherState to disk in GatherState destructor!");
  }
}

// Holds the lock through the write, so the file shows records and epoch of the same moment. queue_
// is not written: requests still waiting there are not part of the saved state.
bool GatherState::Save() {
  const CriticalSectionLock hold(lock_);
  try {
    RunWithCrashDumpGuard([this] { WriteGatherStateFile(file_, sites_, epoch_); });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The caller must hold lock_ and keep it while using the pointer, because CleanStaleSites and
// CheckActionSiteEpoch remove records.
SiteStatus* GatherState::FindSiteStatusOrNull(std::uint32_t siteID) {
  const auto found = sites_.find(siteID);
  return found == sites_.end() ? nullptr : &found->second;
}

// Throws NoSiteIDMatchesURL for a missing record even when the caller started from an ID, so one
// catch covers both a URL without an ID and an ID without a record.
SiteStatus& GatherState::FindSiteStatus(std::uint32_t siteID) {
  SiteStatus* const site = FindSiteStatusOrNull(siteID);
  if (site == nullptr) {
    Log(kCriticalChannel, UText<UTF8>("Unable to find site status for site id: "), siteID);
    throw NoSiteIDMatchesURL();
  }
  return *site;
}

std::uint32_t GatherState::SiteIDForURL(UText<UTF8> url) {
  const CriticalSectionLock hold(lock_);
  const std::uint32_t siteID = map_.GetSiteID(url);
  if (siteID == 0) {
    Log(kCriticalChannel, UText<UTF8>("Unable to find site id for URL: "), url);
    throw NoSiteIDMatchesURL();
  }
  // Called for its exception only: a URL can have an ID in the map while no record exists for it
  // yet, and callers rely on the returned ID having one.
  FindSiteStatus(siteID);
  return siteID;
}

// The lock inside SiteIDForURL ends before the record is looked up here, so the caller must hold
// lock_ across this call and for as long as it uses the reference.
SiteStatus& GatherState::SiteForURL(UText<UTF8> url) { return FindSiteStatus(SiteIDForURL(url)); }

bool GatherState::IsSiteGathered(UText<UTF8> url) {
  const CriticalSectionLock hold(lock_);
  const SiteStatus* const site = FindSiteStatusOrNull(map_.GetSiteID(url));
  // A record exists from the first queued request on, so its presence alone does not show that a
  // gather succeeded; the committed location does. An unknown URL gives false here, where
  // GetSiteFolder throws.
  return site != nullptr && !site->CommittedLocation.IsEmpty();
}

FileLocation GatherState::GetSiteFolder(UText<UTF8> url) {
  const CriticalSectionLock hold(lock_);
  // Returned by value, so the caller can use the path after the lock is gone. The path is the one
  // committed at this moment; a later gather may commit another.
  return SiteForURL(url).CommittedLocation;
}

FileLocation GatherState::GetSiteFolder(std::uint32_t siteID) {
  const CriticalSectionLock hold(lock_);
  return FindSiteStatus(siteID).CommittedLocation;
}

std::uint32_t GatherState::GetCommittedVersion(UText<UTF8> url) {
  const CriticalSectionLock hold(lock_);
  return SiteForURL(url).CommittedVersion;
}

std::uint32_t GatherState::GetCommittedVersionCRC(UText<UTF8> url) {
  const CriticalSectionLock hold(lock_);
  return SiteForURL(url).CommittedManyVersionCRC;
}

ManyVersion GatherState::GetCommittedManyVersion(UText<UTF8> url) {
  const CriticalSectionLock hold(lock_);
  return SiteForURL(url).CommittedManyVersion;
}

FileLocation GatherState::GetSingleFullSiteArchive(UText<UTF8> url) {
  const CriticalSectionLock hold(lock_);
  return AppendRelativePath(SiteForURL(url).CommittedLocation, "__fullsite");
}

FileLocation GatherState::GetSiteDirectoryList(UText<UTF8> url, bool compressed) {
  const CriticalSectionLock hold(lock_);
  return AppendRelativePath(SiteForURL(url).CommittedLocation,
                            compressed ? "__sdirlistc" : "__sdirlist");
}

// Looks up folder and many-version under one lock, so the name belongs to the version committed at
// that moment. The namer runs with the lock held and should do no more than build a path.
FileLocation GatherState::ManyDirListsFile(UText<UTF8> url, const ManyDirListsNamer& name) {
  const CriticalSectionLock hold(lock_);
  const std::uint32_t siteID = SiteIDForURL(url);
  return name(GetManyDirListsFolder(siteID), FindSiteStatus(siteID).CommittedManyVersion);
}

FileLocation GatherState::GetManyDirectoryList(UText<UTF8> url, bool compressed) {
  return ManyDirListsFile(url, compressed ? &MDirListCFileLocation : &MDirListFileLocation);
}

FileLocation GatherState::GetFullSiteArchive(UText<UTF8> url) {
  return ManyDirListsFile(url, &FullSiteFileLocation);
}

FileLocation GatherState::GetAllDiffsArchive(UText<UTF8> url) {
  return ManyDirListsFile(url, &AllDiffsFileLocation);
}

FileLocation GatherState::GetDiffSiteArchive(UText<UTF8> url, UText<UTF8> from) {
  // The requester's version names a file: only a SHA-1 in hexadecimal may take part in the name.
  if (from.Length() != 40) {
    return FileLocation();
  }
  std::string lower;
  for (const char c : from) {
    if (c >= '0' && c <= '9') {
      lower.push_back(c);
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      // Setting bit 0x20 turns an ASCII capital into its small letter: 'A' is 0x41 and becomes
      // 0x61, 'a'. Both spellings of a hash thus lead to the same file name.
      lower.push_back(static_cast<char>(c | 0x20));
    } else {
      return FileLocation();
    }
  }
  // Capturing `lower` by reference is sound because ManyDirListsFile calls the namer before it
  // returns.
  return ManyDirListsFile(url, [&lower](const FileLocation& folder, const ManyVersion& version) {
    return DiffSiteFileLocation(folder, View(lower), version);
  });
}

// Creates the folder as part of the lookup, so asking for a path under it already touches the
// disk. Site 12 gets "manydirlists_12"; CheckActionSiteEpoch finds these folders by the same
// prefix.
FileLocation GatherState::GetManyDirListsFolder(std::uint32_t siteID) {
  const FileLocation folder = options_.GetSiteFolder().Child(
      FileName(ConcatenateText(kManyDirListsPrefix, FormatDecimal(siteID).Text())));
  CreateDirectoryChecked(folder);
  return folder;
}

// Turns an unknown URL into an ordinary status that carries the message, so callers need not
// handle NoSiteIDMatchesURL here as they must with the other lookups by URL.
SiteGatherStatus GatherState::GetStatus(UText<UTF8> url) {
  const CriticalSectionLock hold(lock_);
  try {
    return SiteForURL(url).Report();
  } catch (const NoSiteIDMatchesURL&) {
    SiteGatherStatus status;
    status.Code = 16;
    status.Message = ConcatenateText("GetStatus: Unable to find site id for URL: ", url);
    status.Time = CurrentTime();
    return status;
  }
}

// The time set here decides three things: whether GetExpectedSiteVersions may ask the parent,
// whether NewSiteVersion queues a gather, and whether CleanStaleSites may remove the site.
void GatherState::MarkRequested(UText<UTF8> url) {
  const CriticalSectionLock hold(lock_);
  SiteForURL(url).LastRequestedTime = CurrentTime();
}

bool GatherState::IsRefreshDue(UText<UTF8> url) {
  const CriticalSectionLock hold(lock_);
  const std::int64_t elapsed = Elapsed(CurrentTime(), SiteForURL(url).CompletedTime);
  // A negative result means that the clock was set back behind the completion time; the age is
  // then unknown and the refresh counts as due. An age equal to the period is not yet due.
  return elapsed < 0 || elapsed > upstreamCheckPeriod_;
}

// Answers from the record while the last check is younger than the polling period, otherwise asks
// the parent with the lock released, so that a slow answer does not hold up other users of the
// state. The integral version and the CRC have separate check times, so asking for one does not
// delay the other.
std::uint32_t GatherState::AskParent(UText<UTF8> url, bool useCRC, bool cachedOnly) {
  Time checked = 0;
  {
    const CriticalSectionLock hold(lock_);
    SiteStatus& site = SiteForURL(url);
    const std::uint32_t cached = useCRC ? site.ExpectedManyVersionCRC : site.ExpectedVersion;
    Time& checkedTime = useCRC ? site.ExpectedCRCCheckedTime : site.ExpectedVersionCheckedTime;
    if (cachedOnly) {
      return cached;
    }
    const Time now = CurrentTime();
    const std::int64_t elapsed = Elapsed(now, checkedTime);
    // With a period of 60 seconds, a check 59 seconds old is answered from the record and one 60
    // seconds old asks again. A check time in the future, after the clock was set back, asks at
    // once.
    if (elapsed >= 0 && elapsed < options_.GetSiteVersionPollingPeriod()) {
      return cached;
    }
    checked = checkedTime;
    // Claims the check before the lock is released: other threads that come in meanwhile find a
    // fresh time and take the cached value instead of asking the parent as well. The old time is
    // kept for the failure path.
    checkedTime = now;
    site.ParentPollFailed = false;
  }
  std::uint32_t answer = 0;
  try {
    answer = parent_.GetExpectedVersionOfParent(url, useCRC);
  } catch (const UnableToGetVersionFromParent&) {
    const CriticalSectionLock hold(lock_);
    // Looked up again, since the record may have been removed while the lock was free; in that
    // case NoSiteIDMatchesURL leaves this method. Putting the old check time back lets the next
    // call ask again without waiting out a polling period.
    SiteStatus& site = SiteForURL(url);
    (useCRC ? site.ExpectedCRCCheckedTime : site.ExpectedVersionCheckedTime) = checked;
    site.ParentPollFailed = true;
    return useCRC ? site.ExpectedManyVersionCRC : site.ExpectedVersion;
  }
  const CriticalSectionLock hold(lock_);
  SiteStatus& site = SiteForURL(url);
  if (useCRC) {
    site.SetExpectedManyVersionCRC(answer);
  } else {
    site.SetExpectedVersion(answer);
  }
  return answer;
}

std::uint32_t GatherState::GetParentSiteVersion(UText<UTF8> url, bool cachedOnly) {
  return AskParent(url, false, cachedOnly);
}

std::uint32_t GatherState::GetParentSiteVersionCRC(UText<UTF8> url, bool cachedOnly) {
  return AskParent(url, true, cachedOnly);
}

ExpectedSiteVersionMap GatherState::GetExpectedSiteVersions() {
  ExpectedSiteVersionMap versions;
  // The lock is taken per site and not around the loop, because the calls below may wait for the
  // parent.
  for (const auto& [url, siteID] : map_.Snapshot()) {
    bool cachedOnly = false;
    {
      const CriticalSectionLock hold(lock_);
      const SiteStatus* const site = FindSiteStatusOrNull(siteID);
      if (site == nullptr || site->CommittedLocation.IsEmpty()) {
        continue;
      }
      // Sites that nobody has requested within the pre-gather threshold report their cached
      // versions, which spares the parent a query for each unused site.
      cachedOnly =
          Elapsed(CurrentTime(), site->LastRequestedTime) > options_.GetPreGatherThreshold();
    }
    ExpectedSiteVersionPair pair;
    pair.manyVersionCRC = GetParentSiteVersionCRC(View(url), cachedOnly);
    pair.version = GetParentSiteVersion(View(url), cachedOnly);
    versions.emplace(url, pair);
  }
  return versions;
}

void GatherState::QueueSiteGatherRequest(UText<UTF8> url, const ExpectedSiteVersion& expected,
                                         std::uint32_t reserved, std::uint32_t requesterVersion,
                                         const ManyVersion& requesterManyVersion,
                                         bool isWebUISite) {
  // Held from the ID lookup to the queueing, so the local versions copied into the request still
  // match the record when it is queued.
  const CriticalSectionLock hold(lock_);
  const std::uint32_t siteID = map_.GetOrCreateSiteID(url);
  if (siteID == 0) {
    Log(kCriticalChannel, UText<UTF8>("Unable to create site id for URL: "), url);
    throw UnableToGenerateSiteID();
  }
  GatherRequest request;
  request.SiteID = siteID;
  if (SiteStatus* const site = FindSiteStatusOrNull(siteID)) {
    request.LocalVersion = site->CommittedVersion;
    request.LocalManyVersion = site->CommittedManyVersion;
    // Counts as a request even when the gather is dropped below as pending, repeated or over the
    // limit, which keeps a site in demand from looking stale. A site without a record gets its
    // time when the record is made.
    site->LastRequestedTime = CurrentTime();
  }
  request.Expected = expected;
  request.URL = CopiedUString<UTF8>(url);
  request.ActionSiteEpoch = epoch_;
  request.Reserved = reserved;
  request.RequesterVersion = requesterVersion;
  request.RequesterManyVersion = requesterManyVersion;
  request.IsWebUISite = isWebUISite;
  QueueSiteGatherRequestImplementation(request);
}

void GatherState::QueueSiteGatherRequest(UText<UTF8> url, const ExpectedSiteVersion& expected,
                                         std::uint32_t reserved, bool isWebUISite) {
  QueueSiteGatherRequest(url, expected, reserved, 0, ManyVersion(), isWebUISite);
}

// The caller must hold lock_. A refused request is only logged: callers get no result and no
// exception that tells them it was not queued.
void GatherState::QueueSiteGatherRequestImplementation(const GatherRequest& request) {
  const UText<UTF8> url = request.URL.Text();
  // Sites other than external ones are gathered by many-version only.
  if (!GatherSiteURL(url).IsExternalSite() && request.Expected.IsIntegral()) {
    Log(kDebugChannel, kQueueLine,
        UText<UTF8>("Not Queued--Ignore Integral Version Requests For ManyVersion Sites: "), url);
    return;
  }
  SiteStatus* site = FindSiteStatusOrNull(request.SiteID);
  const std::string described = request.Expected.Describe();
  // TakeNextGatherRequest removes a request from queue_ without touching the record, so the queue
  // alone cannot tell that a gather is already under way; the record is asked first.
  if (site != nullptr && site->HasRequest(request.Expected)) {
    Log(kDebugChannel, kQueueLine, UText<UTF8>("Not Queued--Gather Pending: "), url, ' ',
        View(described));
    return;
  }
  for (const GatherRequest& queued : queue_) {
    // Two requests for a site are the same when they expect the same version, two absent ones
    // included. File-error refreshes are merged whatever version they expect, so a burst of file
    // errors leaves one waiting gather per site.
    if (queued.SiteID == request.SiteID &&
        (queued.Expected == request.Expected ||
         (queued.FileErrorRefresh && request.FileErrorRefresh))) {
      Log(kDebugChannel, kQueueLine, UText<UTF8>("NOT Queued--Already Queued: "), url, ' ',
          View(described));
      return;
    }
  }
  // With a limit of 100, a request is accepted while 99 are waiting and refused at 100.
  if (queue_.size() >= options_.GetMaxSiteIDs()) {
    Log(kDebugChannel, kQueueLine, UText<UTF8>("Not Queued--Queue Full: "), url);
    return;
  }
  // The record is made only after all checks have passed, so a refused request for a new site
  // leaves no empty record behind.
  if (site == nullptr) {
    site = &sites_[request.SiteID];
    site->LastRequestedTime = CurrentTime();
  }
  site->QueueRequest(request);
  queue_.push_back(request);
  Log(kDebugChannel, kQueueLine, UText<UTF8>("Queued: "), url, UText<UTF8>(" isWebUISite="),
      UText<UTF8>(request.IsWebUISite ? "true" : "false"));
}

// Hands out requests in the order they were queued, or null when none is waiting. The record keeps
// its own copy, so the caller must report the outcome for the site to be marked as done.
std::unique_ptr<GatherRequest> GatherState::TakeNextGatherRequest() {
  const CriticalSectionLock hold(lock_);
  if (queue_.empty()) {
    return nullptr;
  }
  auto request = std::make_unique<GatherRequest>(std::move(queue_.front()));
  queue_.pop_front();
  return request;
}

void GatherState::CorruptedSiteGather(std::uint32_t siteID, std::uint32_t version,
                                      UText<UTF8> message, bool fileErrorRefresh) {
  const CriticalSectionLock hold(lock_);
  Log(kDebugChannel, siteID, UText<UTF8>(": "), message);
  SiteStatus* const site = FindSiteStatusOrNull(siteID);
  if (site == nullptr) {
    Log(kCriticalChannel, UText<UTF8>("Call to CorruptedSiteGather with unknown site id: "),
        siteID);
    return;
  }
  const CopiedUString<UTF8> url = map_.GetURL(siteID);
  // A report about an older version than the committed one is out of date: with 8 committed, a
  // report on 7 is discarded and one on 8 goes on. Version 0 skips this test.
  if (version != 0 && version < site->CommittedVersion) {
    Log(kDebugChannel, UText<UTF8>("Current version of the site "), site->CommittedVersion,
        UText<UTF8>(" is not corrupted, discarding gather request"));
    return;
  }
  GatherRequest request;
  request.SiteID = siteID;
  request.URL = url;
  request.Expected = ExpectedSiteVersion::CRC(site->CommittedVersion);
  request.ActionSiteEpoch = epoch_;
  request.CorruptionRefresh = true;
  request.FileErrorRefresh = fileErrorRefresh;
  QueueSiteGatherRequestImplementation(request);
}

void GatherState::FailedSiteGather(std::uint32_t siteID, const ExpectedSiteVersion& expected,
                                   UText<UTF8> message) {
  const CriticalSectionLock hold(lock_);
  const CopiedUString<UTF8> text =
      JoinText({FormatDecimal(siteID).Text(), UText<UTF8>(": "), message}, "");
  const std::string_view view = text.Text().View();
  // The failure is recognised by its wording, so a change to these two texts where they are
  // produced also changes the log channel chosen below.
  const bool notFound = view.find("http failure code 404") != std::string_view::npos ||
                        view.find("location does not exist.") != std::string_view::npos;
  SiteStatus* const site = FindSiteStatusOrNull(siteID);
  const bool versionKnown =
      (expected.present && expected.value != 0) ||
      (site != nullptr && (site->CommittedVersion != 0 || site->CommittedManyVersionCRC != 0 ||
                           site->ExpectedVersion != 0 || site->ExpectedManyVersionCRC != 0));
  // A missing site is only worth an error when some version of it is known. A 404 for a site whose
  // versions are all 0 goes to the debug log; with committed version 5 it goes to the critical
  // log, provided the option is on.
  const bool asError = options_.GetLogGatherFailedAsError() && (!notFound || versionKnown);
  LogLine(asError ? kCriticalChannel : kDebugChannel, text.Text());
  if (site == nullptr) {
    Log(kCriticalChannel, UText<UTF8>("Call to FailedSiteGather with unknown site id: "), siteID);
    return;
  }
  site->MarkFailed(text.Text(), expected);
}

void GatherState::RetrySiteGather(std::uint32_t siteID, const ExpectedSiteVersion& expected,
                                  UText<UTF8> message) {
  const CriticalSectionLock hold(lock_);
  const CopiedUString<UTF8> text =
      JoinText({FormatDecimal(siteID).Text(), UText<UTF8>(": "), message}, "");
  LogLine(kDebugChannel, text.Text());
  SiteStatus* const site = FindSiteStatusOrNull(siteID);
  if (site == nullptr) {
    Log(kCriticalChannel, UText<UTF8>("Call to RetrySiteGather with unknown site id: "), siteID);
    return;
  }
  site->MarkFailed(text.Text(), expected);
  // Copied, because queueing works on the same record that holds CurrentRequest, and a reference
  // would see its own source change. MarkFailed comes first so that the failed attempt is on
  // record before the request is offered again.
  const GatherRequest again = site->CurrentRequest;
  QueueSiteGatherRequestImplementation(again);
}

void GatherState::SaveRevocationList() {
  SaveRevocationStore(options_.GetRevocationListPath(), revocations_);
}

void GatherState::GatheredSameVersion(std::uint32_t siteID, const ExpectedSiteVersion& expected,
                                      UText<UTF8> message) {
  const CriticalSectionLock hold(lock_);
  Log(kDebugChannel, siteID, UText<UTF8>(": "), message);
  // Runs before the record is looked up, so the revocation store is written even when the site is
  // no longer known.
  SaveRevocationList();
  SiteStatus* const site = FindSiteStatusOrNull(siteID);
  if (site == nullptr) {
    Log(kCriticalChannel, UText<UTF8>("Call to GatheredSameVersion with unknown site id: "),
        siteID);
    return;
  }
  site->MarkGathered(expected);
}

void GatherState::SuccessfulSiteGather(std::uint32_t siteID, UText<UTF8> message,
                                       std::uint32_t version, const ManyVersion& manyVersion,
                                       const ExpectedSiteVersion& expected,
                                       const FileLocation& location) {
  const CriticalSectionLock hold(lock_);
  Log(kDebugChannel, siteID, UText<UTF8>(": "), message);
  SaveRevocationList();
  SiteStatus* const site = FindSiteStatusOrNull(siteID);
  if (site == nullptr) {
    Log(kCriticalChannel, UText<UTF8>("Call to SuccessfulSiteGather with unknown site id: "),
        siteID);
    return;
  }
  // A zero many-version marks a gather by integral version, where the numbers are compared: with 7
  // committed, 6 and 7 are already held and 8 is new. Otherwise the many-versions decide.
  const bool held = manyVersion.IsZero()
                        ? site->CommittedVersion >= version
                        : ManyVersionCovers(site->CommittedManyVersion, manyVersion);
  if (held) {
    site->MarkGathered(expected);
    return;
  }
  // The order matters: the record must show the new version and folder before it is saved, and
  // clients are told last, so that one which asks at once is answered with the version it was told
  // about.
  site->CommitGather(expected, version, manyVersion, location);
  Save();
  Log(kDebugChannel, UText<UTF8>("SuccessfulSiteGather: "), map_.GetURLText(siteID).Text());
  NotifyClients(siteID);
}

void GatherState::NotifyClients(std::uint32_t siteID) {
  const SiteStatus& site = FindSiteStatus(siteID);
  const CopiedUString<UTF8> url = map_.GetURL(siteID);
  const GatherSiteURL name(url.Text());
  // The kind of site decides which version goes out: the many-version for action sites and other
  // non-external sites, the integral version for external ones. The caller must hold lock_ while
  // the record is read.
  if (name.IsActionSite()) {
    Log(kDebugChannel, UText<UTF8>("NotifyClients, GatherAction: "), url.Text());
    notifications_.NotifyActionSiteVersion(site.CommittedManyVersion);
  } else if (name.IsExternalSite()) {
    Log(kDebugChannel, UText<UTF8>("NotifyClients, GatherHash: "), url.Text());
    notifications_.NotifySiteVersion(url.Text(), site.CommittedVersion);
  } else {
    Log(kDebugChannel, UText<UTF8>("NotifyClients, GatherHash: "), url.Text());
    notifications_.NotifySiteManyVersion(url.Text(), site.CommittedManyVersion);
  }
}

// Returns true when no gather was asked for, and false once a request has been passed on, even if
// the queue checks then refuse it. The caller must hold lock_.
bool GatherState::NewSiteVersion(std::uint32_t siteID, std::uint32_t version, bool isCRC) {
  SiteStatus* const site = FindSiteStatusOrNull(siteID);
  if (site == nullptr) {
    return true;
  }
  const Time lastRequested = site->LastRequestedTime;
  // Both old values are read before the setters run; otherwise the comparisons below would find
  // the new version equal to itself and no gather would ever be queued.
  const std::uint32_t oldVersion = site->ExpectedVersion;
  const std::uint32_t oldCRC = site->ExpectedManyVersionCRC;
  if (isCRC) {
    site->SetExpectedManyVersionCRC(version);
  } else {
    site->SetExpectedVersion(version);
  }
  const std::int64_t elapsed = Elapsed(CurrentTime(), lastRequested);
  // The expected version is already stored by now, so a site that is not in demand still shows
  // what the parent has; only the gather is left out.
  if (elapsed < 0 || elapsed > options_.GetPreGatherThreshold()) {
    Log(kDebugChannel, UText<UTF8>("NewSiteVersion, Not Queued Because Of elapsedTime, siteid = "),
        siteID);
    return true;
  }
  if (isCRC && version == oldCRC) {
    Log(kDebugChannel,
        UText<UTF8>("NewSiteVersion, Not Queued Because Of VersionCRC match, versionCRC = "),
        version);
    return true;
  }
  if (!isCRC && version == oldVersion) {
    Log(kDebugChannel,
        UText<UTF8>("NewSiteVersion, Not Queued Because Of Version match, version = "), version,
        UText<UTF8>(" siteid = "), siteID);
    return true;
  }
  GatherRequest request;
  request.SiteID = siteID;
  request.URL = map_.GetURL(siteID);
  request.LocalVersion = site->CommittedVersion;
  request.Expected =
      isCRC ? ExpectedSiteVersion::CRC(version) : ExpectedSiteVersion::Integral(version);
  request.LocalManyVersion = site->CommittedManyVersion;
  request.ActionSiteEpoch = epoch_;
  QueueSiteGatherRequestImplementation(request);
  return false;
}

bool GatherState::NewActionSiteVersion(std::uint32_t version, bool isCRC) {
  const CriticalSectionLock hold(lock_);
  bool result = true;
  for (const auto& [url, siteID] : map_.Snapshot()) {
    if (GatherSiteURL(View(url)).IsActionSite()) {
      // The call stands on the left of && so that it runs for every action site; the other way
      // round, the first false would stop the remaining sites from being told.
      result = NewSiteVersion(siteID, version, isCRC) && result;
    }
  }
  return result;
}

bool GatherState::NewSiteVersionByURLHash(std::uint32_t version, std::uint32_t urlHash,
                                          bool isCRC) {
  const CriticalSectionLock hold(lock_);
  bool result = true;
  for (const auto& [url, siteID] : map_.Snapshot()) {
    // A 32-bit hash can fit more than one URL, so the loop goes on after a match and tells each
    // site that fits.
    if (ComplementedCRC32(View(url)) == urlHash) {
      result = NewSiteVersion(siteID, version, isCRC) && result;
    }
  }
  return result;
}

// Claims the site for an archive and does not read the archive itself. True means that the claim
// is made; nothing here gives it back, so the caller must later report an outcome for the site.
// False means that the site is unknown or stayed busy.
bool GatherState::LoadArchive(std::uint32_t siteID) {
  for (int attempt = 0; attempt < kLoadArchiveAttempts; ++attempt) {
    {
      const CriticalSectionLock hold(lock_);
      SiteStatus* site = FindSiteStatusOrNull(siteID);
      if (site == nullptr) {
        // A mapped site that was never gathered gets its record from its first archive.
        bool mapped = true;
        try {
          map_.GetURL(siteID);
        } catch (const NoSuchGatherSiteID&) {
          mapped = false;
        }
        if (!mapped) {
          Log(kCriticalChannel, UText<UTF8>("Attempt to load archive for missing site id "), siteID,
              '.');
          return false;
        }
        site = &sites_[siteID];
        site->LastRequestedTime = CurrentTime();
        // The empty request marks the record as busy without entering queue_, so the gather thread
        // does not pick it up.
        site->QueueRequest(GatherRequest());
        return true;
      }
      if (site->IsIdle()) {
        site->QueueRequest(GatherRequest());
        return true;
      }
    }
    // Sleeps outside the block that holds the lock, because a running gather needs lock_ to report
    // its outcome and make the site idle.
    CurrentClock().Sleep(kLoadArchivePause);
  }
  Log(kCriticalChannel, UText<UTF8>("Unable to load archive for site id "), siteID,
      UText<UTF8>(".  Unable to acquire lock after 10 seconds."));
  return false;
}

void GatherState::CleanStaleSites(std::uint32_t days) {
  struct Removal {
    std::uint32_t siteID;
    FileLocation location;
  };
  std::vector<Removal> removals;
  try {
    {
      const CriticalSectionLock hold(lock_);
      // The cast comes before the multiplication so that it is done in 64 bits; 30 days are
      // 2,592,000,000,000 microseconds, far beyond 32 bits.
      const Time threshold = CurrentTime() - static_cast<std::int64_t>(days) * kMicrosecondsPerDay;
      for (const auto& [siteID, site] : sites_) {
        Log(kDebugChannel, UText<UTF8>("RelaySiteClean Site ID: "), siteID);
        Log(kDebugChannel, UText<UTF8>("RelaySiteClean Site folder: "),
            site.CommittedLocation.Text());
        Log(kDebugChannel, UText<UTF8>("RelaySiteClean Site failing polling: "),
            site.ParentPollFailed);
        Log(kDebugChannel, UText<UTF8>("RelaySiteClean Site last requested gather: "),
            FormatInternetDate(site.LastRequestedTime, GetUTCOffsetMicroseconds()).Text());
        // Both conditions are needed: a site that the parent still answers for stays however old
        // its last request is, and so does a recently requested site whose poll failed.
        if (site.ParentPollFailed && site.LastRequestedTime < threshold) {
          Log(kDebugChannel, UText<UTF8>("RelaySiteClean Marked for remove: "),
              map_.GetURLText(siteID).Text());
          removals.push_back({siteID, site.CommittedLocation});
        }
      }
      // A separate pass, since erasing inside the loop over sites_ would invalidate its iterator.
      // Records and URLs go and the state is saved before the folders are deleted, so no lookup
      // leads to a folder that is about to disappear.
      for (const Removal& removal : removals) {
        sites_.erase(removal.siteID);
        map_.RemoveURL(map_.GetURL(removal.siteID).Text());
      }
      Save();
    }
    const FileLocation siteFolder = options_.GetSiteFolder();
    for (const Removal& removal : removals) {
      const bool integral =
          removal.location.Text().View().find("enterprisemirror") != std::string_view::npos;
      // The underscore after the number keeps IDs apart: "manymirror_7_*" does not match the
      // folders of site 70.
      const CopiedUString<UTF8> pattern =
          JoinText({integral ? kEnterpriseMirrorPrefix : UText<UTF8>("manymirror_"),
                    FormatDecimal(removal.siteID).Text(), UText<UTF8>("_*")},
                   "");
      Log(kDebugChannel, UText<UTF8>("RelaySiteClean delete pattern: "), pattern.Text());
      for (const FileItem& item : ListFolder(siteFolder, pattern.Text())) {
        Log(kDebugChannel, UText<UTF8>("RelaySiteClean task: Erasing "), item.Location().Text());
        DeleteMirrorEntryUnlessLocked(mirrorLocks_, item);
      }
    }
  } catch (const std::exception&) {
    LogLine(kCriticalChannel, DescribeCurrentException().Text());
  }
}

// Returns true only after a reset. The first epoch ever seen is adopted without removing anything,
// and an unchanged one does nothing.
bool GatherState::CheckActionSiteEpoch(std::uint32_t siteID, const DateTime& epoch) {
  const CriticalSectionLock hold(lock_);
  if (epoch_ == epoch) {
    return false;
  }
  if (epoch_ == DateTime()) {
    Log(kDebugChannel, UText<UTF8>("Initializing ActionSite Epoch to '"),
        FormatInternetDate(epoch).Text(), UText<UTF8>("'."));
    epoch_ = epoch;
    Save();
    return false;
  }
  const CopiedUString<UTF8> gathered = map_.GetURL(siteID);
  // Only the action site may change a known epoch; the check stands before the first deletion, so
  // a wrong caller loses no data.
  if (!GatherSiteURL(gathered.Text()).IsActionSite()) {
    throw InvalidActionSiteEpoch();
  }
  Log(kDebugChannel, UText<UTF8>("Resetting ActionSite Epoch (was '"),
      FormatInternetDate(epoch_).Text(), UText<UTF8>(", now '"), FormatInternetDate(epoch).Text(),
      UText<UTF8>("').  All action sites and custom sites will be removed!"));
  const FileLocation siteFolder = options_.GetSiteFolder();
  for (const FileItem& item : ListFolder(siteFolder, UText<UTF8>())) {
    const UText<UTF8> name = item.NameText();
    if (name.Length() > 18 && StartsWithIgnoringASCIICase(name, kEnterpriseMirrorPrefix)) {
      // "enterprisemirror_12_345" leaves "12_345" and gives site 12. Without a second underscore,
      // find returns npos and the whole rest is taken as the number.
      const std::string_view rest = name.View().substr(kEnterpriseMirrorPrefix.Length());
      std::uint32_t entrySiteID = 0;
      // A name without a number belongs to no site; it is kept.
      if (TryParseUInt32(UText<UTF8>(rest.substr(0, rest.find('_'))), entrySiteID) !=
          NumeralStatus::kValid) {
        continue;
      }
      CopiedUString<UTF8> url;
      try {
        url = map_.GetURL(entrySiteID);
      } catch (const NoSuchGatherSiteID&) {
        continue;
      }
      if (!GatherSiteURL(url.Text()).IsExternalSite()) {
        DeleteMirrorEntryUnlessLocked(mirrorLocks_, item);
      }
    } else if (name.Length() > 13 && StartsWithIgnoringASCIICase(name, kManyDirListsPrefix)) {
      DeleteMirrorEntryUnlessLocked(mirrorLocks_, item);
    }
  }
  DeleteTreeIfPresent(siteFolder.Child(FileName("gathercache")));
  // Runs after the folder pass, which needs the URLs to tell external sites from others; once
  // RemoveURL has run, the folders of those sites would be skipped as unknown.
  SiteStatusMap kept;
  for (auto& [id, site] : sites_) {
    CopiedUString<UTF8> url;
    try {
      url = map_.GetURL(id);
    } catch (const NoSuchGatherSiteID&) {
      continue;
    }
    if (GatherSiteURL(url.Text()).IsExternalSite()) {
      // Moving out of the old map is fine because the whole map is replaced right after the loop.
      kept.emplace(id, std::move(site));
    } else {
      map_.RemoveURL(url.Text());
    }
  }
  sites_ = std::move(kept);
  epoch_ = epoch;
  Save();
  return true;
}

// Hands back a copy, so a test can examine it without the lock; nullopt means that the site has no
// record.
std::optional<SiteStatus> GatherState::SiteStatusForTest(std::uint32_t siteID) {
  const CriticalSectionLock hold(lock_);
  const SiteStatus* const site = FindSiteStatusOrNull(siteID);
  return site == nullptr ? std::nullopt : std::optional<SiteStatus>(*site);
}

DateTime GatherState::ActionSiteEpochForTest() {
  const CriticalSectionLock hold(lock_);
  return epoch_;
}

std::size_t GatherState::QueuedRequestsForTest() {
  const CriticalSectionLock hold(lock_);
  return queue_.size();
}
