#include "Relay/GatherService/SiteGather/UnpackArchivedSite.h"

#include <set>
#include <string>

#include "Relay/GatherService/GatherState/Errors.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"
#include "Relay/GatherService/MirrorFolders/MirrorFolderNames.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/ManifestReceiver.h"
#include "Relay/GatherService/SiteGather/MirrorLayout.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Relay/GatherService/SiteNames/URLToGatherIDMap.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/TemporaryDirectoryLocation.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFiles.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

namespace {

constexpr UText<UTF8> kCompressedList = "__sdirlistc";
constexpr UText<UTF8> kPlainList = "__sdirlist";
constexpr UText<UTF8> kManifest = "Manifest";
constexpr UText<UTF8> kFullSite = "__fullsite";

ArchivedSiteManifest ReadManifest(const FileLocation& directory) {
  ArchivedSiteManifest manifest;
  ManifestReceiver receiver(manifest);
  LineMaker lines(receiver);
  SendFileToReceiver(directory.Child(FileName(kManifest)), lines);
  return manifest;
}

[[noreturn]] void Refuse(UText<UTF8> url, const std::string& reason) {
  throw ArchivedSiteNotVerified(JoinText(
      {UText<UTF8>("Archive for site "), url, UText<UTF8>(": "), UText<UTF8>(reason)}, ""));
}

bool ShouldUnpack(GatherState& state, const ArchivedSiteManifest& manifest) {
  const UText<UTF8> url = manifest.SiteURL.Text();
  if (!state.IsSiteGathered(url)) {
    return true;
  }
  const std::uint32_t committed = state.GetCommittedVersion(url);
  if (manifest.Version != committed) {
    return manifest.Version > committed;
  }
  return state.GetStatus(url).Code == 18;
}

// Copies what the verified list vouches for; the names of the top-level entries copied.
std::set<std::string> CopyVerifiedContent(const FileLocation& unpacked, const FileLocation& folder,
                                          const STDFileList& list, bool compressedList) {
  std::set<std::string> copied;
  const SiteFileLocator from = SiteFolderLocator(unpacked);
  const SiteFileLocator to = SiteFolderLocator(folder);
  std::set<std::string> targets;
  for (const FileListEntry& entry : list.Entries()) {
    const FileLocation target = to(entry);
    if (!targets.insert(target.Text().StdString()).second) {
      continue;
    }
    const FileLocation source = from(entry);
    CreateDirectoryChain(GetParentFileLocation(target));
    CopyFileChecked(source, target);
    const std::string relative = source.Text().StdString().substr(unpacked.Text().Length() + 1);
    copied.insert(relative.substr(0, relative.find('/')));
  }
  const UText<UTF8> verified = compressedList ? kCompressedList : kPlainList;
  const UText<UTF8> derived = compressedList ? kPlainList : kCompressedList;
  CopyFileChecked(unpacked.Child(FileName(verified)), folder.Child(FileName(verified)));
  if (compressedList) {
    ExpandContainerToFile(unpacked.Child(FileName(verified)), folder.Child(FileName(derived)));
  } else {
    CompressFile(unpacked.Child(FileName(verified)), folder.Child(FileName(derived)));
  }
  copied.insert(kCompressedList.StdString());
  copied.insert(kPlainList.StdString());
  for (const UText<UTF8> name : {kManifest, kFullSite}) {
    const FileLocation source = unpacked.Child(FileName(name));
    FileItem item;
    if (item.Find(source) && !item.IsDirectory()) {
      CopyFileChecked(source, folder.Child(FileName(name)));
      copied.insert(name.StdString());
    }
  }
  return copied;
}

void LogLeftOut(const FileLocation& unpacked, const std::set<std::string>& copied) {
  if (!IsLogEnabled(kDebugChannel)) {
    return;
  }
  for (FileLoop loop(unpacked); loop.HasMore(); loop.Next()) {
    const UText<UTF8> name = loop.Current().NameText();
    if (copied.count(name.StdString()) == 0) {
      LogMessage(kDebugChannel) << UText<UTF8>("Archive entry not listed, left out: ") << name;
    }
  }
}

}  // namespace

void UnpackArchivedSite(WindowsPlatform::FileReadingPath& archive, GatherOptionsManager& options,
                        GatherState& state, URLToGatherIDMap& map,
                        const SiteMastheadLookup& lookup) {
  const TemporaryDirectoryLocation unpacked(options.GetUnpackDirectoryPath());
  {
    FileReader reader(archive, 0);
    ExtractArchiveEntries(reader, unpacked.Location(), options.GetExtractLimitBytes());
  }
  const ArchivedSiteManifest manifest = ReadManifest(unpacked.Location());
  const UText<UTF8> url = manifest.SiteURL.Text();

  const bool compressedList = FileItem().Find(unpacked.Location().Child(FileName(kCompressedList)));
  const FileLocation listFile =
      unpacked.Location().Child(FileName(compressedList ? kCompressedList : kPlainList));
  STDFileList list(true);
  FileListHeaderSet headers;
  ReadSignedSiteFileList(url, listFile, list, headers, lookup);
  if (list.Version() != manifest.Version) {
    Refuse(url, "its signed list is of version " + std::to_string(list.Version()) +
                    ", its manifest of version " + std::to_string(manifest.Version));
  }
  const SiteFilesCheck check =
      CheckSiteFiles(list, SiteFolderLocator(unpacked.Location()),
                     AuthorizedDigestAlgorithms::Instance().AllowedAlgorithms());
  if (!check.complete) {
    Refuse(url, "a listed file is missing or carries no usable hash");
  }
  if (!check.corrupted.empty()) {
    Refuse(url, "a file differs from its listed hash: " +
                    check.corrupted.begin()->Text().StdString().substr(
                        unpacked.Location().Text().Length() + 1));
  }

  if (!ShouldUnpack(state, manifest)) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << UText<UTF8>("Archive for site: ") << url
                                << UText<UTF8>(" version: ") << manifest.Version
                                << UText<UTF8>(" not processed.");
    }
    return;
  }

  const std::uint32_t siteID = map.GetOrCreateSiteID(url);
  if (siteID == 0) {
    throw UnableToGenerateSiteID();
  }
  const FileLocation mirrorRoot = options.GetSiteFolder();
  const FileLocation folder = MakeMirrorFolderName(mirrorRoot, siteID, manifest.Version);
  MirrorDirectoryLockToken token;
  if (!token.TryAcquireLock(folder) || !state.LoadArchive(siteID)) {
    throw GatherFilesInUse();
  }
  try {
    EmptyFolderOfFiles(folder);
    const std::set<std::string> copied =
        CopyVerifiedContent(unpacked.Location(), folder, list, compressedList);
    LogLeftOut(unpacked.Location(), copied);
    state.SuccessfulSiteGather(siteID, "Successfully unpacked archived site.", manifest.Version,
                               manifest.SiteManyVersion, ExpectedSiteVersion::Absent(), folder);
  } catch (...) {
    state.FailedSiteGather(siteID, ExpectedSiteVersion::Absent(),
                           DescribeCurrentException().Text());
    throw;
  }
  PruneAfterCommit(mirrorRoot, siteID, manifest.Version, options.GetNumVersionsToServe());
}
