#pragma once
#include <cstdint>

#include "Relay/GatherService/GatherState/GatherRequest.h"
#include "Relay/GatherService/SiteGather/MirrorLayout.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"

class GatherOptionsManager;
class GatherState;
class SiteMastheadLookup;
class VolumeRoom;
struct FileListHeaderSet;

// One site gather: the request, what the gather reads and the URLs that the site directory's reply
// gives. Built on the gather thread for one gather and never shared. GatherSite runs the whole road
// from the directory request to the commit; the other operations are its steps. At construction it
// takes the gather cache folder (GatherOptionsManager::GetGatherCacheFolder, created), the site's
// many-version lists folder (GatherState::GetManyDirListsFolder, created) and a copy of the allowed
// digests (AuthorizedDigestAlgorithms::AllowedAlgorithms).
// Every answer of the parent is read only up to its bound: the text answers (the directory reply,
// the single lists) up to the text bound given at construction (kTextAnswerBytes), every
// archive up to GetExtractLimitBytes; an answer that passes its bound (GatherAnswerTooLarge) ends
// the gather, whatever step fetched it, and nothing of it is kept. Every block that the gather
// writes of the parent's bytes or of copies of them (each answer's file, each archive's unpacked
// files, the files copied into the version or the gather cache, the lists and archives it makes)
// is asked of the volume's room, shared with every other writer of outside bytes, first
// (VolumeWriteRoom, RaiseGatherVolumeFull): one that would leave less than report intake's
// free-space margin ends the gather the same way. Unchanged and cached files are hard links where
// the file system allows (LinkOrCopyFile), which take no room. Every archive from the parent is
// extracted under GetExtractLimitBytes into a private scratch folder; of a full site only the files
// its signed list names reach a version, each checked (PlaceFullSite). Nothing is flushed file by
// file: the version is flushed once before it is published. The long loops (each file
// checked, each archive entry stored or archived) poll the stop event; a stop there, as in a
// transfer, ends the gather with GatherCancelled. Retry waits are on the stop event over the
// process's clock (tests pass them on a FakeClock).
// Order of the road, so that nothing unchecked is ever served: every version is filled in a work
// folder outside the published trees and published by one rename, or swapped in over the served
// folder of a repair (VersionWorkFolder); older versions are pruned only after the commit;
// "__fullsite" archives are built beside their place and renamed in only when finished; a
// many-version all-differences archive gets its name only after it was unpacked.
// Ownership: every reference, and the file-check observer when given, is borrowed and must
// outlive the object. Threads: the gather thread.
class ProcessSiteGather {
 public:
  // Told by VerifySiteFiles of each entry before its file is looked up and the stop event polled,
  // on the gather thread: tests act there in the middle of a check. What it raises leaves
  // VerifySiteFiles and deletes nothing.
  class FileCheckObserver {
   public:
    virtual ~FileCheckObserver() = default;
    virtual void BeforeFileCheck(const FileListEntry& entry) = 0;
  };

  // The bound of every gather answer that is text: the site directory reply, "__sdirlistc" and
  // "__sdirlist". Archives are bounded by the extraction limit (ExtractLimitMB).
  static constexpr std::uint64_t kTextAnswerBytes = std::uint64_t{256} * 1024 * 1024;

  ProcessSiteGather(const GatherRequest& request, GatherOptionsManager& options, const Event& stop,
                    GatherState& gatherState, HTTPRequester& requester,
                    SiteMastheadLookup& mastheadLookup, VolumeRoom& room,
                    FileCheckObserver* fileChecks = nullptr,
                    std::uint64_t textAnswerBytes = kTextAnswerBytes);
  ProcessSiteGather(const ProcessSiteGather&) = delete;
  ProcessSiteGather& operator=(const ProcessSiteGather&) = delete;

  // The gather, on the calling thread; returns only after SuccessfulSiteGather. In order:
  // - the directory request into a "tarvok" temporary file of the relay's "tmp" (gone on every way
  //   out), the list read under the site's masthead (ReadSiteFileList);
  // - a list with an action-site epoch goes to CheckActionSiteEpoch (true: EpochReset);
  // - unless the request is a repair: nothing newer than the committed version (many-version:
  //   ManyVersionCovers) raises GatherFinishedEarly; a repair empties the lists folder of its plain
  //   files (CleanupCorrupted) instead;
  // - the version folder (MakeMirrorFolderName) is locked (any failure: GatherFilesInUse); unless a
  //   repair, the folder being the committed location (byte for byte) logs "{id}:
  //   GatherFinishedEarly.  Site location already committed: {path}" on debug and raises
  //   GatherFinishedEarly;
  // - everything is written into a work folder of the gather's work area (VersionWorkFolder),
  //   which the server never serves; once complete it takes the version folder's name in one step,
  //   by a rename or, for a repair of the served folder, an exchange (ExchangeItemsChecked), so
  //   nothing unchecked is ever served and the served folder always holds a whole version. A
  //   failure deletes the work folder and leaves the version folder as it was;
  // - integral: "__sdirlistc" (the reply) and "__sdirlist" (expanded), GetSiteContent;
  //   many-version: the reply and its expansion into the lists folder, GetManyVersionSiteContent,
  //   the single list ("__sdirlistc" fetched and expanded, else "__sdirlist" fetched and
  //   compressed), read under the masthead and required to be of the same version (a requirement
  //   failure of "Relay/GatherService/SiteGather/ProcessSiteGather" line 261), the single list's
  //   files placed from the gather cache (PlaceFilesFromGatherCache), "__fullsite" a link to the
  //   many-version archive when both lists have the same entries, GetSiteContent (filled when the
  //   cache placed every file, so nothing the cache holds is fetched, not even "__alldiffs");
  // - one flush of the file system (FlushVolume), then the publish;
  // - the action site's revoked-computers list (LoadComputersRevokedList, into the masthead
  //   lookup's revocation store), then the commit
  //   (SuccessfulSiteGather "Gather successful."), then the prune of older versions, whose
  //   failure is logged on critical as "Pruning after gather of site {id} failed: {text}".
  // Every other end is an exception; a StopRequest becomes GatherCancelled.
  void GatherSite();

  // Reads the list file under the policy of the masthead that governs the request's site
  // (ReadSignedSiteFileList with the lookup); the lookup's, reader's and policy's failures pass.
  void ReadSiteFileList(const FileLocation& listFile, STDFileList& list,
                        FileListHeaderSet& headers);
  // Checks every listed file (CheckSiteFiles) in the site folder (URLFileName of the entry, never
  // outside the folder) or, in gather-cache mode, in the gather cache (LocateCachedFile). True when
  // all are there and match. When all are there but some differ, logs "Removing corrupted files: "
  // and then each path on debug, deletes them in path order and answers false; a missing file or
  // an entry without a usable hash answers false and deletes nothing.
  bool VerifySiteFiles(const STDFileList& list, bool gatherCacheMode);

  // The integral all-differences step: "__alldiffs" of the parent (resolved against the single
  // full-site URL, else the list's "sitediffbaseurl", which must be ASCII: URLNonAscii) is
  // fetched, its "__diffsite{N}" entries stored compressed in the site folder (replacing); the
  // archive may hold no more entries than "sitedifflist" offers differences, and must end its
  // file. When that fails in any other way, each "__diffsite{N}" that "sitedifflist" offers is
  // fetched into the folder and "__alldiffs" is built from their expansions (newest first); a
  // failure there deletes "__alldiffs" only. Only URLNonAscii and GatherAnswerTooLarge leave it.
  void FetchAllDiffs(const FileListHeaderSet& headers);
  // The many-version all-differences step: the archive of the all-differences URL is fetched under
  // a temporary name of the lists folder, its "__diffsite_{sha1}_to_{sha1}" entries stored there
  // when missing (it must end its file), and only then renamed to "__alldiffs_{sha1}"; any failure
  // deletes it. Raises only GatherAnswerTooLarge.
  void FetchManyVersionAllDiffs(const STDFileList& list);

  // The content steps of an integral version: FetchAllDiffs, then (while the folder does not pass
  // VerifySiteFiles) GetDiffSite, then GetFullSite; still failing: ExceptionPL "Unable to get site
  // content (failed to pass sha1 hash value checks)."; then "__fullsite" is built from the folder
  // and its "__sdirlist" (BuildFullSiteArchive) unless the full site's archive was kept.
  // `filled`: every listed file was placed from the gather cache, checked, so nothing is fetched
  // and the folder is not checked again.
  void GetSiteContent(const STDFileList& list, const FileListHeaderSet& headers, bool filled);
  // The same for a many-version list, checked in the gather cache first: only when the cache does
  // not hold every listed file are FetchManyVersionAllDiffs, GetManyVersionDiffSite and
  // GetManyVersionFullSite tried; then "__fullsite_{sha1}" of the lists folder.
  void GetManyVersionSiteContent(const STDFileList& list, const FileListHeaderSet& headers);
  // Tries the differences that "sitedifflist" offers, newest first, from each older version whose
  // folder exists: the first ApplyDiffSite that returns ends the step. A failing one is logged on
  // critical as "Unable to apply diffsite {N}: {text}" and the next is tried. Never raises but for
  // a stop and the volume's refusal of room (GatherAnswerTooLarge).
  void GetDiffSite(const STDFileList& list, const FileListHeaderSet& headers);
  // PlaceFullSite of the full-site archive (the single full-site URL, else the list's
  // "fullsiteurl", with GetDownloadBaseURL) in folder mode.
  bool GetFullSite(const STDFileList& list);
  // Applies the difference archive from each older "__mdirlist_" list of the lists folder that has
  // one (ApplyManyVersionDiffs) until one completes the version.
  void GetManyVersionDiffSite(const STDFileList& list, const FileListHeaderSet& headers);
  // PlaceFullSite of the directory reply's full-site URL in gather-cache mode: the listed files
  // also go into the gather cache (AddSiteFilesToGatherCache).
  bool GetManyVersionFullSite(const STDFileList& list);
  // Fetches a full-site archive (at most GetExtractLimitBytes on the wire) into a "tarvok" file of
  // the gather's work area (gone on every way out) and extracts it while it arrives
  // (ExtractingReceiver) under GetExtractLimitBytes into a scratch folder of GetUnpackDirectoryPath
  // (removed by any way out), digesting each file as it is written (ExtractedFileDigests). Only the
  // files the list names are written, each up to its listed size (ListedEntrySelector): every other
  // entry, "__sdirlist", "__sdirlistc" and "__fullsite" included, is read past; an archive of more
  // entries than the listed files and their folders (TooManyArchiveEntries), or one followed by
  // any byte after its end (BytesAfterArchiveEnd), is refused. A failure of the extraction ends
  // the transfer and is raised in its place. Then it moves only the listed files, each checked
  // (CopyListedFiles). True when the version then passes its check (the copy placed every listed
  // file, or VerifySiteFiles). The archive is kept only when it held nothing but the listed files,
  // each once, of its listed size and placed by this copy: as the site folder's "__fullsite" in
  // folder mode, as the lists folder's "__fullsite_{sha1}" in gather-cache mode; any other goes,
  // and that archive is built from the checked files.
  // The transfer's, the extraction's and the copy's failures raise.
  bool PlaceFullSite(UText<UTF8> url, UText<UTF8> addressOverride, const STDFileList& list,
                     bool gatherCacheMode);
  // Builds the archive of the list's files (from the site folder, or from the gather cache) at
  // the location unless a file is there already. It is written into a "tarvok" file beside the
  // location and renamed into place only when finished; a failure deletes it and raises.
  void BuildFullSiteArchive(const FileLocation& archive, const STDFileList& list, bool folderMode);

  // GETs the parent gather URL ("_VYDGather_Comm_ParentRelayURL"), up to the text bound, with the
  // query url (the site URL, AppendSiteURLParameter), ManyVersionSHA1 (of the committed
  // many-version), then ExpectedManyVersionCRC or ExpectedVersion for a non-zero expected value, or
  // Expect404Flag=true when nothing is expected or committed, and Time (GetURLWithTimeParameter),
  // with the DirectoryHeaderHandler's headers, into the reply file, within the deadline of an
  // exchange with the parent (ExchangeOptions) that expects a reply of the size of the one the
  // relay holds from the site's last gather (ExpectedDirectoryBytes). Not retried; the transfer's
  // failures pass. A 2xx reply without body bytes raises GatherFinishedEarly (the parent has
  // nothing newer); otherwise the five URL members are set from the reply headers
  // (ResolveHeaderURL against the request URL).
  void RequestSiteDirectory(const FileLocation& replyFile);
  // The size of the directory reply the relay holds from the site's last gather: the many-version
  // list of the local many-version, else the compressed list of the committed folder; the default
  // answer limit when it holds neither (a first gather), so that a reply whose size nothing tells
  // yet is still given its time at the least rate.
  std::uint64_t ExpectedDirectoryBytes();

  // Fetches the URL into the target, at most `maxBytes` of it (GetURLAtAddress with the override).
  // A GatherURLFailure whose code is 5, 6, 7, 28, 55 or 56, or whose HTTP status is 408, 429 or
  // 500-599, is tried again while retries are left, after waiting `intervalSeconds` on the stop
  // event (doubled each time) and a debug line "cURL error code : {code}. Retrying Get of URL {url}
  // after an interval of {n} seconds" ("HTTP status : {status}. ..." for a status); any other
  // failure, and the last, goes to the caller. The stop event set during a wait raises
  // GatherCancelled. The body copy, when given, gets each try's body as a stream of its own
  // (GetURL).
  void DownloadToFile(std::uint32_t retries, std::uint32_t intervalSeconds, UText<UTF8> url,
                      const FileLocation& target, UText<UTF8> addressOverride,
                      std::uint64_t maxBytes, DataReceiver* bodyCopy = nullptr);

  // Places every file of the target list in the site folder from one diff-site archive, which is
  // extracted (ExtractArchive under GetExtractLimitBytes) into a scratch folder of
  // GetUnpackDirectoryPath that is removed by any way out: only the entries of the target list's
  // names and their "__dif_" files are made, and an archive of more entries than those and their
  // folders is refused (ListedEntrySelector). For each entry in list order, its
  // folder path being SiteFolderLocator of the site folder (a reserved name is never placed):
  // - a file of the gather cache (LocateCachedFile) is copied as it is, without a hash check;
  // - else the entry's preferred hash of the allowed digests is required (NoValidHashAlgorithm);
  // - the archive's whole file of the entry's name is taken when its hash matches;
  // - else the archive's "__dif_" file of that name is applied to the cached file of the base
  //   list's entry of that name (FindEntry, ASCII case ignored) through the bounded parser of
  //   ApplyDifferenceStream (an operand above 2147483647 is refused) and its result taken when its
  //   hash matches; a failing difference only loses the file.
  // A taken file is copied into the gather cache, then into the site folder; copies replace (a
  // second call for another base places its files again). An entry that cannot be placed (nor an
  // URL without a file name) is logged on critical as "Unable to find file \"{folder path}\" in
  // diffsite \"{archive}\"" and makes the answer false; the rest go on. True when every entry was
  // placed. Failures: NoValidHashAlgorithm, the extraction's (UntrustedByteLimitExceeded above the
  // limit, TooManyArchiveEntries, before anything is placed), the copies' and the hashing's;
  // entries placed stay.
  bool ApplyManyVersionDiffs(const FileLocation& archive, const STDFileList& baseList,
                             const STDFileList& targetList);

  // The folder of the version being gathered; the driver names it before filling it.
  void SetSiteFolder(const FileLocation& folder) { siteFolder_ = folder; }
  const FileLocation& SiteFolder() const noexcept { return siteFolder_; }
  const FileLocation& GatherCacheFolder() const noexcept { return gatherCacheFolder_; }
  const FileLocation& ManyDirListsFolder() const noexcept { return manyDirListsFolder_; }

  // The single full-site URL when the directory reply gave one, else the download address.
  CopiedUString<UTF8> GetDownloadBaseURL() const;

  UText<UTF8> DownloadAddress() const noexcept { return downloadAddress_.Text(); }
  UText<UTF8> FullSiteURL() const noexcept { return fullSiteURL_.Text(); }
  UText<UTF8> ManyDirListURL() const noexcept { return manyDirListURL_.Text(); }
  UText<UTF8> AllDiffsURL() const noexcept { return allDiffsURL_.Text(); }
  UText<UTF8> SingleFullSiteURL() const noexcept { return singleFullSiteURL_.Text(); }
  std::uint32_t RetryInterval() const noexcept { return retryInterval_; }
  std::uint32_t RetryCount() const noexcept { return retryCount_; }

 private:
  void GatherSiteSteps();
  void FetchSingleList(const FileLocation& compressedList, const FileLocation& list);
  void BuildDiffsArchive(const FileListHeaderSet& headers, UText<UTF8> diffBase,
                         const FileLocation& target);

  const GatherRequest& request_;
  GatherOptionsManager& options_;
  const Event& stop_;
  GatherState& gatherState_;
  HTTPRequester& requester_;
  FileLocation siteFolder_;
  FileLocation gatherCacheFolder_;
  FileLocation manyDirListsFolder_;
  EventInterruptor interruptor_;
  SiteMastheadLookup& mastheadLookup_;
  VolumeRoom& room_;
  FileCheckObserver* fileChecks_;
  DigestAlgorithmList allowedDigests_;
  CopiedUString<UTF8> downloadAddress_;
  CopiedUString<UTF8> fullSiteURL_;
  CopiedUString<UTF8> manyDirListURL_;
  CopiedUString<UTF8> allDiffsURL_;
  CopiedUString<UTF8> singleFullSiteURL_;
  // The gather-cache files VerifySiteFiles found whole in this gather.
  CheckedCacheFiles checkedCache_;
  // The bound of the text answers.
  std::uint64_t textAnswerBytes_;
  std::uint32_t retryInterval_ = 30;
  std::uint32_t retryCount_ = 2;
};
