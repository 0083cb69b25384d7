#pragma once
#include <cstdint>

#include "Relay/GatherService/GatherState/GatherRequest.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"

class GatherOptionsManager;
class GatherState;

// One site gather: the request, what the gather reads and the URLs that the site directory's reply
// gives. Built on the gather thread for one gather and never shared. This form holds the directory
// request and the transfers of the further gather files.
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
  CopiedUString<UTF8> downloadAddress_;
  CopiedUString<UTF8> fullSiteURL_;
  CopiedUString<UTF8> manyDirListURL_;
  CopiedUString<UTF8> allDiffsURL_;
  CopiedUString<UTF8> singleFullSiteURL_;
  std::uint32_t retryInterval_ = 30;
  std::uint32_t retryCount_ = 2;
};
