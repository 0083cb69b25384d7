/*
 * Gathers one version of a site from the parent and publishes it in the mirror root. GatherSite
 * runs GatherSiteSteps, which fetches the signed directory list, stops early when nothing newer is
 * offered, fills a work folder, publishes it, tells the gather state and prunes. Content is sought
 * from the cheapest source to the dearest: files already held, then differences against older
 * versions, then the full site archive, with VerifySiteFiles judging between them. Many-version
 * sites do this against the gather cache first and then fill the version's own folder from it. The
 * URLs read from the directory reply and siteFolder_ are shared state that must be set before the
 * fetching methods run.
 */
#include "Relay/GatherService/SiteGather/ProcessSiteGather.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/Masthead/LoadComputersRevokedList.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"
#include "Relay/GatherService/MirrorFolders/MirrorFolderNames.h"
#include "Relay/GatherService/MirrorFolders/VersionWorkFolder.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/GatherService/SiteGather/ApplyDiffSite.h"
#include "Relay/GatherService/SiteGather/CopyListedFiles.h"
#include "Relay/GatherService/SiteGather/DifferenceArchiveEntries.h"
#include "Relay/GatherService/SiteGather/DirectoryHeaderHandler.h"
#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/ExtractedFileDigests.h"
#include "Relay/GatherService/SiteGather/ExtractingReceiver.h"
#include "Relay/GatherService/SiteGather/GatherTransfer.h"
#include "Relay/GatherService/SiteGather/HeaderHandlerResponseReceiver.h"
#include "Relay/GatherService/SiteGather/InterruptibleReader.h"
#include "Relay/GatherService/SiteGather/ListedEntrySelector.h"
#include "Relay/GatherService/SiteGather/MirrorLayout.h"
#include "Relay/GatherService/SiteGather/ParentSiteVersion.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Relay/Interfaces/SiteMastheadLookup.h"
#include "Relay/SiteNames/GatherSiteURL.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "Shared/Portable/Vantreel/FileLists/ReadFileList.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Files/SharedTemporaryFile.h"
#include "Shared/Portable/Vantreel/Files/TemporaryDirectoryLocation.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFiles.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/ManyVersionSHA1.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

namespace {

constexpr UText<UTF8> kLastServerDate = "<enterprisemirror>";

// These are libcurl result codes for troubles that may pass: resolving the proxy or host (5, 6),
// connecting (7), a timeout (28), sending and receiving (55, 56). Any other code ends the download
// at the first failure.
bool RetryableCurlCode(std::int32_t code) noexcept {
  switch (code) {
    case 5:
    case 6:
    case 7:
    case 28:
    case 55:
    case 56:
      return true;
    default:
      return false;
  }
}

// A timeout, too many requests or a server error may pass, so 503 is tried again, while 404 is
// final.
bool RetryableStatus(std::int32_t status) noexcept {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// False for a missing item as well as for a folder.
bool IsPlainFile(const FileLocation& location) {
  FileItem item;
  return item.Find(location) && !item.IsDirectory();
}

// The existence test comes first, so a missing file answers false instead of failing in the
// hashing.
bool HashMatches(const FileLocation& file, const EVP_MD* digest, const OpenSSLHashValue& expected) {
  return IsPlainFile(file) && ComputeOpenSSLHash(file, digest) == expected;
}

// Rebuilds `target` from the base file and the difference file through the bounded difference
// parser of the integral road (ApplyDifferenceStream), polling the interruptor before each read of
// the difference and asking the room before each block written. A stop and the room's refusal
// leave; any other failure of the rebuild leaves a target that is partial or absent; the caller's
// hash check refuses it.
void RebuildQuietly(const FileLocation& base, const FileLocation& difference,
                    const FileLocation& target, Interruptor& interruptor, WriteRoom& room) {
  try {
    WindowsPlatform::FileReadingPath basePath(base, false);
    FileReader baseReader(basePath, 0);
    WindowsPlatform::FileReadingPath differencePath(difference, false);
    FileReader differenceReader(differencePath, 0);
    InterruptibleReader watched(differenceReader, interruptor);
    // The target is opened after the base and the difference, so a failure in setting those up
    // leaves an existing target untouched. An extracted file with the wrong hash may already stand
    // there and is overwritten.
    WindowsPlatform::FileWritingPath output(
        target, WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
    FileDataSink sink(room);
    sink.SetTarget(output, 0);
    ApplyDifferenceStream(differenceReader.RecordedSize(), baseReader, watched, sink,
                          IgnoreDataReceiver::Instance());
    output.Close();
  } catch (const StopRequest&) {
    // This handler and the next stand ahead of the general one so that a stop or a full volume is
    // not mistaken for a bad difference.
    throw;
  } catch (const GatherAnswerTooLarge&) {
    throw;
  } catch (const DebuggableException&) {
    // A bad difference or a base that does not fit it: the file is reported as not found.
  }
}

constexpr UText<UTF8> kNoContentText =
    "Unable to get site content (failed to pass sha1 hash value checks).";

bool Exists(const FileLocation& location) {
  FileItem item;
  return item.Find(location);
}

// Call it only from a catch block, since it describes the exception in flight.
void LogCurrentFailure(UText<UTF8> channel, UText<UTF8> lead) {
  const CopiedUString<UTF8> text = DescribeCurrentException();
  LogLine(channel, ConcatenateText(lead, text.Text()).Text());
}

// True when the archives of the two lists are byte for byte one: the same names, times and sizes
// in the same order, and contents of one preferred hash.
bool HaveSameArchiveEntries(const STDFileList& first, const STDFileList& second,
                            const DigestAlgorithmList& allowed) {
  const auto& a = first.Entries();
  const auto& b = second.Entries();
  if (a.size() != b.size()) {
    return false;
  }
  // Entries are compared pairwise by position, so the same files in another order count as
  // different. An entry without an allowed hash in either list also makes the answer false; that
  // costs only the building of a separate archive. Two empty lists are equal.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const OpenSSLHashValue* const hashA = SelectPreferredHash(allowed, a[i].digests);
    const OpenSSLHashValue* const hashB = SelectPreferredHash(allowed, b[i].digests);
    if (hashA == nullptr || hashB == nullptr || !(*hashA == *hashB) || a[i].size != b[i].size ||
        !(a[i].modified == b[i].modified) ||
        a[i].directoryPath.Text() != b[i].directoryPath.Text() ||
        a[i].fileName.Text() != b[i].fileName.Text()) {
      return false;
    }
  }
  return true;
}

// The name of a difference file of an integral site: "__diffsite{older}".
CopiedUString<UTF8> DiffSiteName(std::uint32_t older) {
  return ConcatenateText("__diffsite", FormatDecimal(older).Text());
}

}  // namespace

// siteFolder_ is not set here: GatherSiteSteps points it at the work folder, and the methods that
// place or verify files there must run after that.
ProcessSiteGather::ProcessSiteGather(const GatherRequest& request, GatherOptionsManager& options,
                                     const Event& stop, GatherState& gatherState,
                                     HTTPRequester& requester, SiteMastheadLookup& mastheadLookup,
                                     VolumeRoom& room, FileCheckObserver* fileChecks,
                                     std::uint64_t textAnswerBytes)
    : request_(request),
      options_(options),
      stop_(stop),
      gatherState_(gatherState),
      requester_(requester),
      gatherCacheFolder_(options.GetGatherCacheFolder()),
      manyDirListsFolder_(gatherState.GetManyDirListsFolder(request.SiteID)),
      interruptor_(stop),
      mastheadLookup_(mastheadLookup),
      room_(room),
      fileChecks_(fileChecks),
      allowedDigests_(AuthorizedDigestAlgorithms::Instance().AllowedAlgorithms()),
      textAnswerBytes_(textAnswerBytes) {}

// Fills the gather cache and the site folder with the target list's files from one difference
// archive. Each entry is taken from the cache if present, else as a whole file from the archive,
// else rebuilt from the base list's cached file and a "__dif_" file. False means at least one
// entry was not found; the others have been placed all the same.
bool ProcessSiteGather::ApplyManyVersionDiffs(const FileLocation& archive,
                                              const STDFileList& baseList,
                                              const STDFileList& targetList) {
  const TemporaryDirectoryLocation unpacked(options_.GetUnpackDirectoryPath());
  ListedEntrySelector selector(targetList, ListedEntrySelector::Kind::kDifferences);
  ArchiveExtractionChecks checks;
  checks.limit = options_.GetExtractLimitBytes();
  checks.selector = &selector;
  VolumeWriteRoom room(room_, unpacked.Location(), &RaiseGatherVolumeFull);
  ExtractArchiveWatchingStop(archive, unpacked.Location(), checks, room, interruptor_);

  bool complete = true;
  for (const FileListEntry& entry : targetList.Entries()) {
    const FileLocation cachePath = LocateCachedFile(gatherCacheFolder_, entry);
    const FileLocation folderPath = SiteFolderLocator(siteFolder_)(entry);
    // An entry without a file name is located at the site folder itself. It is neither copied nor
    // rebuilt below, and ends up reported as not found.
    const bool hasFileName = !(folderPath == siteFolder_);
    if (hasFileName && IsPlainFile(cachePath)) {
      // The cached file is copied without being hashed here; the cache check that
      // GetManyVersionSiteContent makes afterwards judges it.
      CopyItemChecked(cachePath, folderPath, room);
      continue;
    }
    const OpenSSLHashValue* expected = SelectPreferredHash(allowedDigests_, entry.digests);
    const EVP_MD* digest = expected == nullptr ? nullptr : AuthorizedDigestForHash(*expected);
    if (digest == nullptr) {
      // Without an allowed hash no content could be proved right. This ends the gather, since no
      // caller on the way up turns it into a fallback.
      throw NoValidHashAlgorithm();
    }
    const CopiedUString<UTF8> name =
        ConcatenateText(entry.directoryPath.Text(), entry.fileName.Text());
    const FileLocation wholeFile = AppendRelativePath(unpacked.Location(), name.Text());
    bool found = hasFileName && HashMatches(wholeFile, digest, *expected);
    if (hasFileName && !found) {
      const STDFileList::Entry* base = baseList.FindEntry(entry.fileName.Text(), "");
      // The prefix goes before the directory part, not before the file name: directory path "sub/"
      // and file name "a.dat" give "__dif_sub/a.dat".
      const FileLocation difference =
          AppendRelativePath(unpacked.Location(), ConcatenateText("__dif_", name.Text()).Text());
      if (base != nullptr) {
        const FileLocation baseFile = LocateCachedFile(gatherCacheFolder_, *base);
        if (IsPlainFile(difference) && IsPlainFile(baseFile)) {
          // The rebuild writes into the unpack folder, so a wrong result reaches neither the cache
          // nor the site folder; only the hash check on the next line lets it pass.
          RebuildQuietly(baseFile, difference, wholeFile, interruptor_, room);
          found = HashMatches(wholeFile, digest, *expected);
        }
      }
    }
    if (found) {
      // Nothing was at cachePath, so this adds the file to the cache, where the later check in
      // cache mode and later gathers look for it.
      CopyItemChecked(wholeFile, cachePath, room);
      CopyItemChecked(wholeFile, folderPath, room);
      continue;
    }
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel) << UText<UTF8>("Unable to find file \"") << folderPath.Text()
                                   << UText<UTF8>("\" in diffsite \"") << archive.Text()
                                   << UText<UTF8>("\"");
    }
    // The loop goes on after a miss, so the files that can be had still reach the cache and leave
    // less for the next archive or the full site.
    complete = false;
  }
  return complete;
}

void ProcessSiteGather::RequestSiteDirectory(const FileLocation& replyFile) {
  const CopiedUString<UTF8> parentURL = options_.GetParentRelayURL();
  URLBuilder builder{URLInfo(parentURL.Text())};
  URLEncodedData query = builder.EditQuery();
  AppendSiteURLParameter(query, "url", request_.URL.Text());
  AppendURLParameter(query, "ManyVersionSHA1", ManyVersionSHA1(request_.LocalManyVersion).Text());
  // An expected value of 0 counts as none. The parameter's name tells the parent whether the
  // number is a CRC or a version, so exactly one of the two names is sent. "Expect404Flag" is sent
  // only when nothing is expected and no version of either kind is held here.
  const bool expects = request_.Expected.present && request_.Expected.value != 0;
  if (expects) {
    AppendURLParameter(query,
                       request_.Expected.isCRC ? "ExpectedManyVersionCRC" : "ExpectedVersion",
                       FormatDecimal(request_.Expected.value).Text());
  } else if (request_.LocalVersion == 0 && request_.LocalManyVersion.IsZero()) {
    AppendURLParameter(query, "Expect404Flag", "true");
  }
  query.ApplyToURL();
  const CopiedUString<UTF8> requestURL = builder.ToText();

  // The handler is given the further advanced of the local and the requester's many-version; when
  // the local one is not newer, a tie included, the requester's is used. The plain version numbers
  // are treated alike: local 12 and requester 15 give 15.
  const ManyVersion& manyVersion =
      ManyVersionIsNewer(request_.LocalManyVersion, request_.RequesterManyVersion)
          ? request_.LocalManyVersion
          : request_.RequesterManyVersion;
  DirectoryHeaderHandler handler(kLastServerDate, request_.LocalVersion, true, {},
                                 "Tarvok VYDGather", FormatManyVersion(manyVersion).Text(),
                                 std::max(request_.RequesterVersion, request_.LocalVersion));
  std::uint64_t bodyBytes = 0;
  GetURLWithTimeParameter(requestURL.Text(), replyFile, handler, stop_, requester_,
                          ExchangeOptions(ExpectedDirectoryBytes()), textAnswerBytes_, room_,
                          &bodyBytes);
  // A reply without a body brings no list to work from, so the gather ends before any URL member
  // is set.
  if (bodyBytes == 0) {
    throw GatherFinishedEarly();
  }
  // The header addresses are resolved against the request's URL. The download methods read these
  // members, so they must not run before this method has returned.
  downloadAddress_ = ResolveHeaderURL(requestURL.Text(), handler.DownloadAddress());
  fullSiteURL_ = ResolveHeaderURL(requestURL.Text(), handler.FullSiteURL());
  manyDirListURL_ = ResolveHeaderURL(requestURL.Text(), handler.ManyDirListURL());
  allDiffsURL_ = ResolveHeaderURL(requestURL.Text(), handler.AllDiffsURL());
  singleFullSiteURL_ = ResolveHeaderURL(requestURL.Text(), handler.SingleFullSiteURL());
}

// Estimates the size of the coming list by that of the one already held: the many-version list if
// there is one, else the compressed list of the served folder. The site folder is asked for only
// once the site is known to be gathered. With neither, the default answer limit is used.
std::uint64_t ProcessSiteGather::ExpectedDirectoryBytes() {
  FileItem held;
  if (!request_.LocalManyVersion.IsZero() &&
      held.Find(MDirListCFileLocation(manyDirListsFolder_, request_.LocalManyVersion))) {
    return held.Size();
  }
  if (gatherState_.IsSiteGathered(request_.URL.Text()) &&
      held.Find(gatherState_.GetSiteFolder(request_.URL.Text()).Child(FileName("__sdirlistc")))) {
    return held.Size();
  }
  return kDefaultAnswerLimitBytes;
}

// Makes at most retries + 1 attempts and doubles the pause after each. With retries 3 and an
// interval of 5 the pauses are 5, 10 and 20 seconds, and a fourth failure is raised to the caller.
// Only a GatherURLFailure is tried again; other exceptions leave at once.
void ProcessSiteGather::DownloadToFile(std::uint32_t retries, std::uint32_t intervalSeconds,
                                       UText<UTF8> url, const FileLocation& target,
                                       UText<UTF8> addressOverride, std::uint64_t maxBytes,
                                       DataReceiver* bodyCopy) {
  for (;;) {
    try {
      GetURLAtAddress(url, target, addressOverride, stop_, requester_, HTTPRequestOptions(),
                      maxBytes, room_, bodyCopy);
      return;
    } catch (const GatherURLFailure& failure) {
      // A status other than 0 means the server did answer, so the status decides about a retry;
      // otherwise the transfer's own error code does.
      const bool byStatus = failure.HTTPStatus() != 0;
      if (retries == 0 || !(byStatus ? RetryableStatus(failure.HTTPStatus())
                                     : RetryableCurlCode(failure.ErrorCode()))) {
        throw;
      }
      // Waiting on the stop event lets a stop end the pause at once. The interval is widened to 64
      // bits before the multiplication because 5000 seconds are already 5,000,000,000
      // microseconds, more than 32 bits hold.
      if (stop_.WaitUntil(MonotonicMicroseconds() +
                          static_cast<std::int64_t>(intervalSeconds) * kMicrosecondsPerSecond)) {
        throw GatherCancelled();
      }
      if (IsLogEnabled(kDebugChannel)) {
        LogMessage(kDebugChannel)
            << (byStatus ? "HTTP status : " : "cURL error code : ")
            << (byStatus ? failure.HTTPStatus() : failure.ErrorCode())
            << ". Retrying Get of URL " << MaskURLPassword(url).Text() << " after an interval of "
            << intervalSeconds << " seconds";
      }
      --retries;
      intervalSeconds *= 2;
    }
  }
}

// Callers pass the result as the address override of a download. The single full site's URL goes
// before the download address; when both are empty the override is empty too.
CopiedUString<UTF8> ProcessSiteGather::GetDownloadBaseURL() const {
  return singleFullSiteURL_.IsEmpty() ? downloadAddress_ : singleFullSiteURL_;
}

void ProcessSiteGather::GatherSite() {
  try {
    GatherSiteSteps();
  } catch (const StopRequest&) {
    // DownloadToFile raises GatherCancelled for a stop during a pause, so with this translation a
    // stop noticed by the interruptor reaches callers as the same type.
    throw GatherCancelled();
  }
}

// The order of the steps keeps a partial version from being served: judge the list, lock the
// version folder, fill the work folder, flush, publish, tell the gather state, prune. An exception
// before the publishing leaves the version folder as it was, but the lists folder and the gather
// cache are written directly, so what was added there may stay.
void ProcessSiteGather::GatherSiteSteps() {
  const SharedTemporaryFile reply;
  RequestSiteDirectory(reply.Location());
  STDFileList list(true);
  FileListHeaderSet headers;
  ReadSiteFileList(reply.Location(), list, headers);

  // This comes before the comparison of versions, so the reset is reported even when the offered
  // version is not newer than the local one.
  if (list.HasActionSiteEpoch() &&
      gatherState_.CheckActionSiteEpoch(request_.SiteID, list.ActionSiteEpoch())) {
    throw EpochReset();
  }
  const ManyVersion& manyVersion = list.SourceVersions();
  // A zero many-version marks a site with plain version numbers. This choice decides the folder's
  // name, where the content is gathered and how old versions are pruned.
  const bool many = !manyVersion.IsZero();
  const bool repair = request_.CorruptionRefresh;
  // A repair gathers even the version already held. The lists folder is emptied first, since
  // BuildFullSiteArchive would otherwise keep an archive it finds there.
  if (repair) {
    CleanupCorrupted(manyDirListsFolder_);
  } else if (many ? ManyVersionCovers(request_.LocalManyVersion, manyVersion)
                  : request_.LocalVersion >= list.Version()) {
    throw GatherFinishedEarly();
  }

  const FileLocation mirrorRoot = options_.GetSiteFolder();
  const FileLocation folder =
      MakeMirrorFolderName(mirrorRoot, request_.SiteID, list.Version(),
                           many ? ManyVersionRange(manyVersion) : ManyVersionRange());
  // The token lives to the end of the method, so the folder stays locked through filling,
  // publishing and pruning. A failure to get the lock is reported as files in use, whatever its
  // cause.
  MirrorDirectoryLockToken lock(gatherState_.MirrorLocks());
  try {
    lock.AcquireLock(folder);
  } catch (const DebuggableException&) {
    throw GatherFilesInUse();
  }
  const FileLocation committed = gatherState_.GetSiteFolder(request_.SiteID);
  const bool isCommitted = committed.Text().View() == folder.Text().View();
  // The served folder may be filled anew only by a repair; for an ordinary gather, finding the
  // version committed already means the work is done.
  if (isCommitted && !repair) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << request_.SiteID
                                << ": GatherFinishedEarly.  Site location already committed: "
                                << committed.Text();
    }
    throw GatherFinishedEarly();
  }

  // Every version is filled in a work folder that the server never serves and takes the version
  // folder's name only once complete; a repair of the served folder is swapped in the same way, so
  // clients are served the old content until then.
  VersionWorkFolder work(options_.GetGatherWorkFolder(), folder.NameText().Text());
  siteFolder_ = work.Location();
  const FileLocation compressedList = siteFolder_.Child(FileName("__sdirlistc"));
  const FileLocation plainList = siteFolder_.Child(FileName("__sdirlist"));

  if (!many) {
    {
      // The lists' room goes back once they are written: the site's answers ask their own.
      VolumeWriteRoom room(room_, siteFolder_, &RaiseGatherVolumeFull);
      // Both forms of the list must be in the folder before GetSiteContent runs, because it reads
      // "__sdirlist" back to build the full site archive.
      CopyItemChecked(reply.Location(), compressedList, room);
      ExpandContainerToFile(compressedList, plainList, room);
    }
    GetSiteContent(list, headers, false);
  } else {
    {
      VolumeWriteRoom room(room_, manyDirListsFolder_, &RaiseGatherVolumeFull);
      // The reply is the compressed list of the many-version. It and its expanded form go to the
      // lists folder, where GetManyVersionSiteContent and GetManyVersionDiffSite read the plain
      // one back.
      CopyItemChecked(reply.Location(), MDirListCFileLocation(manyDirListsFolder_, manyVersion),
                      room);
      ExpandContainerToFile(reply.Location(),
                            MDirListFileLocation(manyDirListsFolder_, manyVersion), room);
    }
    // This must come before the filling of the site folder: it brings the listed files into the
    // gather cache, and a successful check records them in checkedCache_, which spares
    // PlaceFilesFromGatherCache a second hashing.
    GetManyVersionSiteContent(list, headers);
    FetchSingleList(compressedList, plainList);
    STDFileList singleList(true);
    FileListHeaderSet singleHeaders;
    ReadSiteFileList(plainList, singleList, singleHeaders);
    // The folder was named after the many-version list's number, so a single list with another
    // number would put one version's files under another's name.
    if (list.Version() != singleList.Version()) {
      RaiseRequirementFailure(__FILE__, __LINE__,
                              "the version's own file list names the version asked for");
    }
    // The version's files come from the gather cache where it holds them; only what it lacks is
    // fetched, and the many-version archive serves as the full site when it has the same entries.
    bool filled = false;
    {
      VolumeWriteRoom room(room_, siteFolder_, &RaiseGatherVolumeFull);
      filled = PlaceFilesFromGatherCache(gatherCacheFolder_, siteFolder_, singleList,
                                         allowedDigests_, checkedCache_, interruptor_, room);
    }
    // With the archive linked as "__fullsite", BuildFullSiteArchive finds it and builds nothing.
    const FileLocation manyArchive = FullSiteFileLocation(manyDirListsFolder_, manyVersion);
    if (Exists(manyArchive) && HaveSameArchiveEntries(list, singleList, allowedDigests_)) {
      // Where the file system cannot link, "__fullsite" is built from the folder.
      TryLinkFile(manyArchive, siteFolder_.Child(FileName("__fullsite")));
    }
    GetSiteContent(singleList, singleHeaders, filled);
  }

  // Nothing of the version was flushed file by file: one flush of the file system makes the files,
  // the lists, the archives and the gather cache durable before the version is published.
  FlushVolume(siteFolder_);
  work.Publish(folder);
  // The files now stand under the published name, and the work folder's location must not be used
  // any more.
  siteFolder_ = folder;
  if (GatherSiteURL(request_.URL.Text()).IsActionSite()) {
    LoadComputersRevokedList(list, folder, mastheadLookup_.Revocations());
  }
  gatherState_.SuccessfulSiteGather(request_.SiteID, "Gather successful.", list.Version(),
                                    manyVersion, request_.Expected, folder);
  // This follows the gather state's record on purpose: an exception from either step above leaves
  // the work folder uncommitted.
  work.Committed();

  // Older versions go only once the new one is served.
  const std::uint32_t keep = request_.IsWebUISite ? options_.GetNumWebUIVersionsToServe()
                                                  : options_.GetNumVersionsToServe();
  if (!many) {
    PruneAfterCommit(gatherState_.MirrorLocks(), mirrorRoot, request_.SiteID, list.Version(),
                     keep);
    return;
  }
  // The version is already recorded at this point, so a failed pruning is logged and does not turn
  // a finished gather into a failed one.
  try {
    PruneManyVersionSite(gatherState_.MirrorLocks(), manyDirListsFolder_, options_, mirrorRoot,
                         request_.SiteID, options_.GetNumVersionsToServe(), manyVersion);
  } catch (const DebuggableException&) {
    LogCurrentFailure(kCriticalChannel,
                      JoinText({UText<UTF8>("Pruning after gather of site "),
                                FormatDecimal(request_.SiteID).Text(), UText<UTF8>(" failed: ")},
                               "")
                          .Text());
  }
}

// Leaves both forms of the list in the work folder whichever of them the parent can give: the
// compressed one is expanded, or else the plain one is compressed.
void ProcessSiteGather::FetchSingleList(const FileLocation& compressedList,
                                        const FileLocation& list) {
  try {
    const CopiedUString<UTF8> override = GetDownloadBaseURL();
    const CopiedUString<UTF8> url =
        ResolveURLText(PathToURLText("__sdirlistc").Text(), singleFullSiteURL_.Text());
    DownloadToFile(retryCount_, retryInterval_, url.Text(), compressedList, override.Text(),
                   textAnswerBytes_);
    VolumeWriteRoom room(room_, siteFolder_, &RaiseGatherVolumeFull);
    ExpandContainerToFile(compressedList, list, room);
    return;
  } catch (const GatherAnswerTooLarge&) {
    // Going over a size limit or running out of room ends the gather; the plain list is not tried
    // after it.
    throw;
  } catch (const std::exception&) {
    // Any other failure of the compressed list, a stop included, leads to the plain one.
  }
  const CopiedUString<UTF8> override = GetDownloadBaseURL();
  const CopiedUString<UTF8> url =
      ResolveURLText(PathToURLText("__sdirlist").Text(), singleFullSiteURL_.Text());
  DownloadToFile(retryCount_, retryInterval_, url.Text(), list, override.Text(), textAnswerBytes_);
  VolumeWriteRoom room(room_, siteFolder_, &RaiseGatherVolumeFull);
  CompressFile(list, compressedList, room);
}

// The directory reply and the version's own list are both read here, with the site's URL and the
// masthead lookup; the stored copies are later read back with ReadFileList.
void ProcessSiteGather::ReadSiteFileList(const FileLocation& listFile, STDFileList& list,
                                         FileListHeaderSet& headers) {
  ReadSignedSiteFileList(request_.URL.Text(), listFile, list, headers, mastheadLookup_);
}

// True only when the check finds the listed files complete and none of them corrupted, looking
// either in the site folder or, in cache mode, wherever LocateCachedFile finds them. A false
// answer is no error: callers use it to move on to the next source.
bool ProcessSiteGather::VerifySiteFiles(const STDFileList& list, bool gatherCacheMode) {
  const SiteFileLocator inFolder = SiteFolderLocator(siteFolder_);
  const FileLocation cache = gatherCacheFolder_;
  const SiteFilesCheck check = CheckSiteFiles(
      list,
      [&](const FileListEntry& entry) {
        if (fileChecks_ != nullptr) {
          fileChecks_->BeforeFileCheck(entry);
        }
        // The check asks for a location per entry, so polling here lets a stop end the
        // verification of a large site between files.
        interruptor_.CheckForStop();
        return gatherCacheMode ? LocateCachedFile(cache, entry) : inFolder(entry);
      },
      allowedDigests_);
  if (!check.complete) {
    return false;
  }
  if (check.corrupted.empty()) {
    if (gatherCacheMode) {
      for (const FileListEntry& entry : list.Entries()) {
        // The dereference below relies on CheckSiteFiles not passing an entry that lacks an
        // allowed hash.
        const OpenSSLHashValue* const listed = SelectPreferredHash(allowedDigests_, entry.digests);
        checkedCache_[LocateCachedFile(cache, entry).Text().StdString()] = CheckedHashKey(*listed);
      }
    }
    return true;
  }
  LogLine(kDebugChannel, "Removing corrupted files: ");
  for (const FileLocation& file : check.corrupted) {
    LogLine(kDebugChannel, file.Text());
    // Once deleted, a corrupted file counts as missing for the next source. This matters most in
    // the gather cache, where ApplyManyVersionDiffs copies whatever file it finds without hashing
    // it.
    DeleteFileItemChecked(file);
  }
  return false;
}

// Puts the difference files that GetDiffSite needs into the site folder, from the parent's single
// archive or else one by one. Apart from a GatherAnswerTooLarge, failures in fetching and building
// are swallowed, because the full site can still supply the content.
void ProcessSiteGather::FetchAllDiffs(const FileListHeaderSet& headers) {
  const FileLocation target = siteFolder_.Child(FileName("__alldiffs"));
  const CopiedUString<UTF8> diffBase = singleFullSiteURL_.IsEmpty()
                                           ? CopyURLText(headers.DifferenceBaseURL())
                                           : singleFullSiteURL_;
  try {
    const CopiedUString<UTF8> override = GetDownloadBaseURL();
    const CopiedUString<UTF8> url =
        ResolveURLText(PathToURLText("__alldiffs").Text(), diffBase.Text());
    DownloadToFile(retryCount_, retryInterval_, url.Text(), target, override.Text(),
                   options_.GetExtractLimitBytes());
    // The parent's archive holds one difference per version the list offers one from.
    const std::string_view flags = headers.DifferenceList().View();
    VolumeWriteRoom room(room_, options_.GetUnpackDirectoryPath(), &RaiseGatherVolumeFull);
    StoreDifferenceEntries(target, options_.GetUnpackDirectoryPath(), siteFolder_,
                           options_.GetExtractLimitBytes(), DifferenceEntryNames::kIntegral,
                           static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), '1')),
                           true, interruptor_, room);
    return;
  } catch (const GatherAnswerTooLarge&) {
    throw;
  } catch (const std::exception&) {
    // The parent's archive cannot be had: the differences are fetched one by one.
  }
  try {
    // An "__alldiffs" left from the failed attempt above does no harm, as the builder truncates
    // the target.
    BuildDiffsArchive(headers, diffBase.Text(), target);
  } catch (const GatherAnswerTooLarge&) {
    // The target lies in the folder that is to be published, so a half-written archive must be
    // removed even when the exception goes on.
    RemoveQuietly(target);
    throw;
  } catch (const std::exception&) {
    // A stop is noticed by the gather's next step; less to work with is all this costs.
    RemoveQuietly(target);
  }
}

void ProcessSiteGather::BuildDiffsArchive(const FileListHeaderSet& headers, UText<UTF8> diffBase,
                                          const FileLocation& target) {
  WindowsPlatform::FileWritingPath output(
      target, WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  VolumeWriteRoom archiveRoom(room_, target.Parent(), &RaiseGatherVolumeFull);
  ArchiveWriter writer(output, false, false, archiveRoom);
  const std::string_view flags = headers.DifferenceList().View();
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // Position 0 stands for the version just before the list's own. With version 20 and flags
    // "101" the loop fetches the differences from 19 and 17 and skips 18.
    const std::uint32_t older = headers.version - static_cast<std::uint32_t>(i + 1);
    if (flags[i] != '1') {
      continue;
    }
    interruptor_.CheckForStop();
    const CopiedUString<UTF8> name = DiffSiteName(older);
    const FileLocation file = siteFolder_.Child(FileName(name.Text()));
    const CopiedUString<UTF8> override = GetDownloadBaseURL();
    const CopiedUString<UTF8> url = ResolveURLText(PathToURLText(name.Text()).Text(), diffBase);
    // One failed download ends the whole archive, but the differences fetched so far stay in the
    // site folder and GetDiffSite can still use them.
    DownloadToFile(retryCount_, retryInterval_, url.Text(), file, override.Text(),
                   options_.GetExtractLimitBytes());
    // The archive takes the expanded difference, while the downloaded form stays in the site
    // folder under its own name.
    const SharedTemporaryFile expanded;
    VolumeWriteRoom room(room_, expanded.Location(), &RaiseGatherVolumeFull);
    ExpandContainerToFile(file, expanded.Location(), room);
    writer.AddItem(expanded.Location(), name.Text(), CurrentTime());
  }
  writer.Finish();
  output.Close();
}

void ProcessSiteGather::FetchManyVersionAllDiffs(const STDFileList& list) {
  // Declared outside the try block so that the handlers can remove the file; it is still empty
  // when creating the file was what failed.
  FileLocation download;
  try {
    const FileLocation target = AllDiffsFileLocation(manyDirListsFolder_, list.SourceVersions());
    download = CreateUniqueFileChecked(manyDirListsFolder_, "tarvok");
    DownloadToFile(retryCount_, retryInterval_, allDiffsURL_.Text(), download, UText<UTF8>(),
                   options_.GetExtractLimitBytes());
    VolumeWriteRoom room(room_, options_.GetUnpackDirectoryPath(), &RaiseGatherVolumeFull);
    StoreDifferenceEntries(download, options_.GetUnpackDirectoryPath(), manyDirListsFolder_,
                           options_.GetExtractLimitBytes(), DifferenceEntryNames::kManyVersion,
                           ArchiveEntrySelector::kAnyNumber, false, interruptor_, room);
    // The download takes its final name only after its entries were stored, so an archive that
    // could not be unpacked is not kept under that name.
    ForceMoveFileChecked(download, target);
    return;
  } catch (const GatherAnswerTooLarge&) {
    if (!download.IsEmpty()) {
      RemoveQuietly(download);
    }
    throw;
  } catch (const std::exception&) {
    // The later steps have less to work with; nothing of the archive is kept.
  }
  if (!download.IsEmpty()) {
    RemoveQuietly(download);
  }
}

// Tries the sources in order of cost and verifies after each, so the full site is fetched only
// when the differences left something wrong or missing. `filled` says the folder was already
// completed from checked cache files, which makes fetching and verifying needless.
void ProcessSiteGather::GetSiteContent(const STDFileList& list, const FileListHeaderSet& headers,
                                       bool filled) {
  if (!filled) {
    FetchAllDiffs(headers);
    if (!VerifySiteFiles(list, false)) {
      GetDiffSite(list, headers);
      if (!VerifySiteFiles(list, false) && !GetFullSite(list)) {
        throw ExceptionPL(kNoContentText);
      }
    }
  }
  // The archive is built from the stored "__sdirlist", so that file must be in the site folder by
  // now.
  STDFileList verified(true);
  ReadFileList(siteFolder_.Child(FileName("__sdirlist")), 0, verified);
  BuildFullSiteArchive(siteFolder_.Child(FileName("__fullsite")), verified, true);
}

// Follows the same ladder as GetSiteContent but judges the gather cache. Neither difference step
// reports its outcome; the second check alone decides whether the full site is needed.
void ProcessSiteGather::GetManyVersionSiteContent(const STDFileList& list,
                                                  const FileListHeaderSet& headers) {
  if (!VerifySiteFiles(list, true)) {
    FetchManyVersionAllDiffs(list);
    GetManyVersionDiffSite(list, headers);
    if (!VerifySiteFiles(list, true) && !GetManyVersionFullSite(list)) {
      throw ExceptionPL(kNoContentText);
    }
  }
  STDFileList verified(true);
  ReadFileList(MDirListFileLocation(manyDirListsFolder_, list.SourceVersions()), 0, verified);
  BuildFullSiteArchive(FullSiteFileLocation(manyDirListsFolder_, list.SourceVersions()), verified,
                       false);
}

// Applies the difference from the nearest older version whose folder is still in the mirror root,
// and stops at the first that succeeds. If one fails, the next older is tried; files a failed
// attempt left behind are judged by the VerifySiteFiles call that follows in GetSiteContent.
void ProcessSiteGather::GetDiffSite(const STDFileList& list, const FileListHeaderSet& headers) {
  const std::string_view flags = headers.DifferenceList().View();
  const FileLocation mirrorRoot = options_.GetSiteFolder();
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] != '1') {
      continue;
    }
    // With version 20 and flags "011", positions 1 and 2 give the older versions 18 and 17, the
    // numbering BuildDiffsArchive uses for the file names.
    const std::uint32_t older = headers.version - 1 - static_cast<std::uint32_t>(i);
    try {
      const FileLocation olderFolder = MakeMirrorFolderName(mirrorRoot, request_.SiteID, older);
      if (!Exists(olderFolder)) {
        continue;
      }
      interruptor_.CheckForStop();
      VolumeWriteRoom room(room_, siteFolder_, &RaiseGatherVolumeFull);
      ApplyDiffSite(siteFolder_.Child(FileName(DiffSiteName(older).Text())), olderFolder,
                    siteFolder_, list, options_.GetExtractLimitBytes(), interruptor_, room);
      return;
    } catch (const StopRequest&) {
      throw;
    } catch (const GatherAnswerTooLarge&) {
      throw;
    } catch (const std::exception&) {
      LogCurrentFailure(kCriticalChannel,
                        JoinText({UText<UTF8>("Unable to apply diffsite "),
                                  FormatDecimal(older).Text(), UText<UTF8>(": ")},
                                 "")
                            .Text());
    }
  }
}

// When the parent named a single full site URL, it serves as both the address fetched and the
// override; otherwise the list's own URL is fetched with the download address as the override.
bool ProcessSiteGather::GetFullSite(const STDFileList& list) {
  const CopiedUString<UTF8> override = GetDownloadBaseURL();
  const UText<UTF8> url =
      singleFullSiteURL_.IsEmpty() ? list.FullSiteURL() : singleFullSiteURL_.Text();
  return PlaceFullSite(url, override.Text(), list, false);
}

// Unpacks the full site while it is being downloaded, copies the listed files into the site folder
// and, in cache mode, from there into the gather cache. False means that listed content is still
// missing or wrong afterwards.
bool ProcessSiteGather::PlaceFullSite(UText<UTF8> url, UText<UTF8> addressOverride,
                                      const STDFileList& list, bool gatherCacheMode) {
  // In the work area, beside the work folder: a transfer cut short is never inside a version.
  const SharedTemporaryFile archive(options_.GetGatherWorkFolder());
  bool placedAll = false;
  bool onlyListed = false;
  {
    // This object watches the extraction and is then handed to CopyListedFiles, so it has to
    // outlive both.
    ExtractedFileDigests digests(list, allowedDigests_);
    ListedEntrySelector listed(list, ListedEntrySelector::Kind::kFullSite);
    ArchiveExtractionChecks checks;
    checks.limit = options_.GetExtractLimitBytes();
    checks.observer = &digests;
    checks.selector = &listed;
    checks.endsStream = true;
    VolumeWriteRoom unpackRoom(room_, options_.GetUnpackDirectoryPath(), &RaiseGatherVolumeFull);
    ExtractingReceiver extraction(options_.GetUnpackDirectoryPath(), checks, unpackRoom,
                                  interruptor_);
    try {
      DownloadToFile(retryCount_, retryInterval_, url, archive.Location(), addressOverride,
                     options_.GetExtractLimitBytes(), &extraction);
    } catch (const std::exception&) {
      // A transfer that the extraction's failure ended fails with that failure.
      if (const std::exception_ptr failure = extraction.Failure()) {
        std::rethrow_exception(failure);
      }
      throw;
    }
    // The extraction must be finished before its folder is read, because the end of the download
    // alone does not complete it.
    extraction.Finish();
    const FileLocation unpacked = extraction.Folder();
    VolumeWriteRoom placeRoom(room_, siteFolder_, &RaiseGatherVolumeFull);
    const ListedFilesCopy copy = CopyListedFiles(unpacked, siteFolder_, list, allowedDigests_,
                                                 interruptor_, placeRoom, &digests);
    LogArchiveEntriesLeftOut(unpacked, copy.taken);
    placedAll = copy.IsComplete();
    // Every entry of the archive was a listed file, and each was placed once checked.
    onlyListed = placedAll && listed.HeldOnlyChosenFiles();
  }
  // In cache mode a complete copy into the site folder is not enough, since the cache is what the
  // caller relies on. The check below therefore runs in that mode in any case, and it also fills
  // checkedCache_.
  if (gatherCacheMode) {
    VolumeWriteRoom cacheRoom(room_, gatherCacheFolder_, &RaiseGatherVolumeFull);
    AddSiteFilesToGatherCache(gatherCacheFolder_, siteFolder_, cacheRoom);
  }
  // Every listed file placed by the copy was checked before it entered; otherwise what earlier
  // steps placed decides.
  if (!((placedAll && !gatherCacheMode) || VerifySiteFiles(list, gatherCacheMode))) {
    return false;
  }
  // An archive of nothing but the listed, checked files is the full site as it would be built;
  // one that held more is dropped, and the full site is built from the checked files.
  if (onlyListed) {
    // The archive moves to the very name that BuildFullSiteArchive looks for, which then returns
    // without building.
    ForceMoveFileChecked(archive.Location(),
                         gatherCacheMode
                             ? FullSiteFileLocation(manyDirListsFolder_, list.SourceVersions())
                             : siteFolder_.Child(FileName("__fullsite")));
  }
  return true;
}

void ProcessSiteGather::GetManyVersionDiffSite(const STDFileList& list,
                                               const FileListHeaderSet&) {
  STDFileList target(true);
  ReadFileList(MDirListFileLocation(manyDirListsFolder_, list.SourceVersions()), 0, target);
  const FileLocation targetList = MDirListFileLocation(manyDirListsFolder_, target.SourceVersions());
  std::vector<FileLocation> olderLists;
  for (FileLoop loop(manyDirListsFolder_, "__mdirlist_*"); loop.HasMore(); loop.Next()) {
    const FileItem& item = loop.Current();
    // The target's own list was stored in this folder earlier in the gather and matches the
    // pattern too; it must not be taken for an older version.
    if (!item.IsDirectory() &&
        !TextEqualsIgnoringCase(item.Name().Text(), targetList.Name().Text())) {
      olderLists.push_back(item.Location());
    }
  }
  for (const FileLocation& olderList : olderLists) {
    interruptor_.CheckForStop();
    STDFileList older(true);
    ReadFileList(olderList, 0, older);
    const FileLocation archive =
        DiffSiteFileLocation(manyDirListsFolder_, older.SourceVersions(), target.SourceVersions());
    // The archive's name holds both ends, so a difference is used only if it leads from this older
    // list to the target. An incomplete attempt still adds files to the cache, and the next older
    // list then has fewer to supply.
    if (Exists(archive) && ApplyManyVersionDiffs(archive, older, target)) {
      return;
    }
  }
}

bool ProcessSiteGather::GetManyVersionFullSite(const STDFileList& list) {
  return PlaceFullSite(fullSiteURL_.Text(), UText<UTF8>(), list, true);
}

// Builds the archive of the listed files from the site folder or, outside folder mode, from the
// gather cache. An archive already there is kept as it is, so callers must see to it that it
// belongs to this list.
void ProcessSiteGather::BuildFullSiteArchive(const FileLocation& archive, const STDFileList& list,
                                             bool folderMode) {
  if (Exists(archive)) {
    return;
  }
  // Building under a temporary name in the same folder means the final name appears only with a
  // finished archive, by a move within one folder.
  const FileLocation building = CreateTemporaryFileIn(archive.Parent(), "tarvok");
  try {
    WindowsPlatform::FileWritingPath output(
        building, WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
    VolumeWriteRoom room(room_, building, &RaiseGatherVolumeFull);
    ArchiveWriter writer(output, false, false, room);
    for (const FileListEntry& entry : list.Entries()) {
      interruptor_.CheckForStop();
      const CopiedUString<UTF8> name =
          ConcatenateText(entry.directoryPath.Text(), entry.fileName.Text());
      const FileLocation source = folderMode ? AppendRelativePath(siteFolder_, name.Text())
                                             : LocateCachedFile(gatherCacheFolder_, entry);
      // Entries go in list order with their listed times, not the files' own.
      // HaveSameArchiveEntries relies on this when it lets one archive serve two lists.
      writer.AddItem(source, name.Text(), entry.modified);
    }
    writer.Finish();
    // The output is closed before the move, so that the whole archive is written out before it
    // takes its final name.
    output.Close();
    MoveFileChecked(building, archive);
  } catch (...) {
    // The half-built archive must never be kept and served.
    RemoveQuietly(building);
    throw;
  }
}
