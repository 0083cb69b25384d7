#include "Relay/GatherService/SiteGather/ProcessSiteGather.h"

#include <algorithm>

#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/GatherService/SiteGather/DirectoryHeaderHandler.h"
#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/GatherTransfer.h"
#include "Relay/GatherService/SiteGather/HeaderHandlerResponseReceiver.h"
#include "Relay/GatherService/SiteGather/MirrorLayout.h"
#include "Relay/GatherService/SiteGather/ParentSiteVersion.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Files/TemporaryDirectoryLocation.h"
#include "Shared/Portable/Vantreel/Formats/DifferenceExpander.h"
#include "Shared/Portable/Vantreel/Formats/DifferenceMaker.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/ManyVersionSHA1.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

namespace {

constexpr UText<UTF8> kLastServerDate = "<enterprisemirror>";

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

bool RetryableStatus(std::int32_t status) noexcept {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool IsPlainFile(const FileLocation& location) {
  FileItem item;
  return item.Find(location) && !item.IsDirectory();
}

bool HashMatches(const FileLocation& file, const EVP_MD* digest, const OpenSSLHashValue& expected) {
  return IsPlainFile(file) && ComputeOpenSSLHash(file, digest) == expected;
}

// Rebuilds `target` from the base file and the difference file. Any failure of the rebuild leaves
// a target that is partial or absent; the caller's hash check refuses it.
void RebuildQuietly(const FileLocation& base, const FileLocation& difference,
                    const FileLocation& target) {
  try {
    WindowsPlatform::FileReadingPath basePath(base, false);
    FileReader baseReader(basePath, 0);
    WindowsPlatform::FileWritingPath output(
        target, WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
    FileDataSink sink;
    sink.SetTarget(output, 0);
    DifferenceExpander expander(baseReader, sink);
    DifferenceMaker maker(expander);
    SendFileToReceiver(difference, maker);
    output.Close();
    basePath.Close();
  } catch (const StopRequest&) {
    throw;
  } catch (const DebuggableException&) {
    // A bad difference or a base that does not fit it: the file is reported as not found.
  }
}

}  // namespace

ProcessSiteGather::ProcessSiteGather(const GatherRequest& request, GatherOptionsManager& options,
                                     const Event& stop, GatherState& gatherState,
                                     HTTPRequester& requester)
    : request_(request),
      options_(options),
      stop_(stop),
      gatherState_(gatherState),
      requester_(requester),
      gatherCacheFolder_(options.GetGatherCacheFolder()),
      allowedDigests_(AuthorizedDigestAlgorithms::Instance().AllowedAlgorithms()) {}

bool ProcessSiteGather::ApplyManyVersionDiffs(const FileLocation& archive,
                                              const STDFileList& baseList,
                                              const STDFileList& targetList) {
  const TemporaryDirectoryLocation unpacked(options_.GetUnpackDirectoryPath());
  ExtractArchive(archive, unpacked.Location(), options_.GetExtractLimitBytes());

  bool complete = true;
  for (const FileListEntry& entry : targetList.Entries()) {
    const FileLocation cachePath = LocateCachedFile(gatherCacheFolder_, entry);
    const FileLocation folderPath =
        AppendRelativePath(siteFolder_, URLFileName(entry.url.Text()).Text());
    const bool hasFileName = !(folderPath == siteFolder_);
    if (hasFileName && IsPlainFile(cachePath)) {
      CopyItemChecked(cachePath, folderPath);
      continue;
    }
    const OpenSSLHashValue* expected = SelectPreferredHash(allowedDigests_, entry.digests);
    const EVP_MD* digest = expected == nullptr ? nullptr : AuthorizedDigestForHash(*expected);
    if (digest == nullptr) {
      throw NoValidHashAlgorithm();
    }
    const CopiedUString<UTF8> name =
        ConcatenateText(entry.directoryPath.Text(), entry.fileName.Text());
    const FileLocation wholeFile = AppendRelativePath(unpacked.Location(), name.Text());
    bool found = hasFileName && HashMatches(wholeFile, digest, *expected);
    if (hasFileName && !found) {
      const STDFileList::Entry* base = baseList.FindEntry(entry.fileName.Text(), "");
      const FileLocation difference =
          AppendRelativePath(unpacked.Location(), ConcatenateText("__dif_", name.Text()).Text());
      if (base != nullptr) {
        const FileLocation baseFile = LocateCachedFile(gatherCacheFolder_, *base);
        if (IsPlainFile(difference) && IsPlainFile(baseFile)) {
          RebuildQuietly(baseFile, difference, wholeFile);
          found = HashMatches(wholeFile, digest, *expected);
        }
      }
    }
    if (found) {
      CopyItemChecked(wholeFile, cachePath);
      CopyItemChecked(wholeFile, folderPath);
      continue;
    }
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel) << UText<UTF8>("Unable to find file \"") << folderPath.Text()
                                   << UText<UTF8>("\" in diffsite \"") << archive.Text()
                                   << UText<UTF8>("\"");
    }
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

  const ManyVersion& manyVersion =
      ManyVersionIsNewer(request_.LocalManyVersion, request_.RequesterManyVersion)
          ? request_.LocalManyVersion
          : request_.RequesterManyVersion;
  DirectoryHeaderHandler handler(kLastServerDate, request_.LocalVersion, true, {},
                                 "Tarvok VYDGather", FormatManyVersion(manyVersion).Text(),
                                 std::max(request_.RequesterVersion, request_.LocalVersion));
  std::uint64_t bodyBytes = 0;
  GetURLWithTimeParameter(requestURL.Text(), replyFile, handler, stop_, requester_,
                          HTTPRequestOptions(), &bodyBytes);
  if (bodyBytes == 0) {
    throw GatherFinishedEarly();
  }
  downloadAddress_ = ResolveHeaderURL(requestURL.Text(), handler.DownloadAddress());
  fullSiteURL_ = ResolveHeaderURL(requestURL.Text(), handler.FullSiteURL());
  manyDirListURL_ = ResolveHeaderURL(requestURL.Text(), handler.ManyDirListURL());
  allDiffsURL_ = ResolveHeaderURL(requestURL.Text(), handler.AllDiffsURL());
  singleFullSiteURL_ = ResolveHeaderURL(requestURL.Text(), handler.SingleFullSiteURL());
}

void ProcessSiteGather::DownloadToFile(std::uint32_t retries, std::uint32_t intervalSeconds,
                                       UText<UTF8> url, const FileLocation& target,
                                       UText<UTF8> addressOverride) {
  for (;;) {
    try {
      GetURLAtAddress(url, target, addressOverride, stop_, requester_, HTTPRequestOptions());
      return;
    } catch (const GatherURLFailure& failure) {
      const bool byStatus = failure.HTTPStatus() != 0;
      if (retries == 0 || !(byStatus ? RetryableStatus(failure.HTTPStatus())
                                     : RetryableCurlCode(failure.ErrorCode()))) {
        throw;
      }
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

CopiedUString<UTF8> ProcessSiteGather::GetDownloadBaseURL() const {
  return singleFullSiteURL_.IsEmpty() ? downloadAddress_ : singleFullSiteURL_;
}
