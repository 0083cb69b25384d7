#pragma once
#include <cstdint>

#include "Relay/GatherService/GatherState/GatherRequest.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"

class GatherOptionsManager;
class GatherState;

// One site gather: the request, what the gather reads and the URLs that the site directory's reply
// gives. Built on the gather thread for one gather and never shared. This form holds the directory
// request, the transfers of the further gather files and the many-version rebuild. At construction
// it takes the gather cache folder (GatherOptionsManager::GetGatherCacheFolder, created) and a copy
// of the allowed digests (AuthorizedDigestAlgorithms::AllowedAlgorithms).
// Ownership: every reference is borrowed and must outlive the object. Threads: the gather thread.
class ProcessSiteGather {
 public:
  ProcessSiteGather(const GatherRequest& request, GatherOptionsManager& options, const Event& stop,
                    GatherState& gatherState, HTTPRequester& requester);
  ProcessSiteGather(const ProcessSiteGather&) = delete;
  ProcessSiteGather& operator=(const ProcessSiteGather&) = delete;

  // GETs the parent gather URL ("_VYDGather_Comm_ParentRelayURL") with the query url (the site
  // URL, AppendSiteURLParameter), ManyVersionSHA1 (of the committed many-version), then
  // ExpectedManyVersionCRC or ExpectedVersion for a non-zero expected value, or Expect404Flag=true
  // when nothing is expected or committed, and Time (GetURLWithTimeParameter), with the
  // DirectoryHeaderHandler's headers, into the reply file. Not retried; the transfer's failures
  // pass. A 2xx reply without body bytes raises GatherFinishedEarly (the parent has nothing newer);
  // otherwise the five URL members are set from the reply headers (ResolveHeaderURL against the
  // request URL).
  void RequestSiteDirectory(const FileLocation& replyFile);

  // Fetches the URL into the target (GetURLAtAddress with the override). A GatherURLFailure whose
  // code is 5, 6, 7, 28, 55 or 56, or whose HTTP status is 408, 429 or 500-599, is tried again
  // while retries are left, after waiting `intervalSeconds` on the stop event (doubled each time)
  // and a debug line "cURL error code : {code}. Retrying Get of URL {url} after an interval of {n}
  // seconds" ("HTTP status : {status}. ..." for a status); any other failure, and the last, goes
  // to the caller. The stop event set during a wait raises GatherCancelled.
  void DownloadToFile(std::uint32_t retries, std::uint32_t intervalSeconds, UText<UTF8> url,
                      const FileLocation& target, UText<UTF8> addressOverride);

  // Places every file of the target list in the site folder from one diff-site archive, which is
  // extracted (ExtractArchive under GetExtractLimitBytes) into a scratch folder of
  // GetUnpackDirectoryPath that is removed by any way out. For each entry in list order, its
  // folder path being the site folder + URLFileName(entry URL):
  // - a file of the gather cache (LocateCachedFile) is copied as it is, without a hash check;
  // - else the entry's preferred hash of the allowed digests is required (NoValidHashAlgorithm);
  // - the archive's whole file of the entry's name is taken when its hash matches;
  // - else the archive's "__dif_" file of that name is applied to the cached file of the base
  //   list's entry of that name (FindEntry, ASCII case ignored) and its result taken when its hash
  //   matches; a failing difference only loses the file.
  // A taken file is copied into the gather cache, then into the site folder; copies replace (a
  // second call for another base places its files again). An entry that cannot be placed (nor an
  // URL without a file name) is logged on critical as "Unable to find file \"{folder path}\" in
  // diffsite \"{archive}\"" and makes the answer false; the rest go on. True when every entry was
  // placed. Failures: NoValidHashAlgorithm, the extraction's (UntrustedByteLimitExceeded above the
  // limit, before anything is placed), the copies' and the hashing's; entries placed stay.
  bool ApplyManyVersionDiffs(const FileLocation& archive, const STDFileList& baseList,
                             const STDFileList& targetList);

  // The folder of the version being gathered; the driver names it before filling it.
  void SetSiteFolder(const FileLocation& folder) { siteFolder_ = folder; }
  const FileLocation& SiteFolder() const noexcept { return siteFolder_; }
  const FileLocation& GatherCacheFolder() const noexcept { return gatherCacheFolder_; }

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
  const GatherRequest& request_;
  GatherOptionsManager& options_;
  const Event& stop_;
  GatherState& gatherState_;
  HTTPRequester& requester_;
  FileLocation siteFolder_;
  FileLocation gatherCacheFolder_;
  DigestAlgorithmList allowedDigests_;
  CopiedUString<UTF8> downloadAddress_;
  CopiedUString<UTF8> fullSiteURL_;
  CopiedUString<UTF8> manyDirListURL_;
  CopiedUString<UTF8> allDiffsURL_;
  CopiedUString<UTF8> singleFullSiteURL_;
  std::uint32_t retryInterval_ = 30;
  std::uint32_t retryCount_ = 2;
};
