/*
 * Unpacks a site archive into a temporary folder, checks it against the site's signed file list
 * and publishes it as a version folder of the mirror. The manifest names the site and version, and
 * the signed list must agree on the version. Files pass from the unpacked folder to a work folder
 * and from there to the mirror. Whether the version is wanted is decided only after these checks,
 * and the site is locked and loaded in the gather state only after that. From then on, success or
 * failure is reported to the gather state as well.
 */
#include "Relay/GatherService/SiteGather/UnpackArchivedSite.h"

#include <set>
#include <string>

#include "Relay/GatherService/GatherState/Errors.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"
#include "Relay/GatherService/MirrorFolders/MirrorFolderNames.h"
#include "Relay/GatherService/MirrorFolders/VersionWorkFolder.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/GatherService/SiteGather/CopyListedFiles.h"
#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/ManifestReceiver.h"
#include "Relay/GatherService/SiteGather/MirrorLayout.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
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
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/TemporaryDirectoryLocation.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFiles.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

namespace {

constexpr UText<UTF8> kCompressedList = "__sdirlistc";
constexpr UText<UTF8> kPlainList = "__sdirlist";
constexpr UText<UTF8> kManifest = "Manifest";
constexpr UText<UTF8> kFullSite = "__fullsite";

ArchivedSiteManifest ReadManifest(const FileLocation& directory) {
  ArchivedSiteManifest manifest;
  ManifestReceiver receiver(manifest);
  LineMaker lines(receiver);
  // The file's bytes go through the line maker to the receiver, which fills the manifest by
  // reference; the manifest is therefore declared first.
  SendFileToReceiver(directory.Child(FileName(kManifest)), lines);
  return manifest;
}

[[noreturn]] void Refuse(UText<UTF8> url, const std::string& reason) {
  throw ArchivedSiteNotVerified(JoinText(
      {UText<UTF8>("Archive for site "), url, UText<UTF8>(": "), UText<UTF8>(reason)}, ""));
}

// Tells whether the archive would improve on what the relay has. With version 12 committed, 13 is
// unpacked and 11 is not; 12 is unpacked only when the site's status code is 18. A site not yet
// gathered takes whatever version the archive has.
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

// Adds to the work folder what the relay keeps beside the checked files: the verified list with
// its other form made from it, and "Manifest" and "__fullsite" when the archive has them and no
// listed file took their place. Answers the names taken from the unpacked folder.
std::set<std::string> CopyListsAndManifest(const FileLocation& unpacked, const FileLocation& folder,
                                           bool compressedList, WriteRoom& room) {
  // Only the form whose signature was checked is copied. The other is made from it, even if the
  // archive holds both, so the two files in the version folder cannot disagree.
  const UText<UTF8> verified = compressedList ? kCompressedList : kPlainList;
  const UText<UTF8> derived = compressedList ? kPlainList : kCompressedList;
  CopyFileChecked(unpacked.Child(FileName(verified)), folder.Child(FileName(verified)), room);
  if (compressedList) {
    ExpandContainerToFile(unpacked.Child(FileName(verified)), folder.Child(FileName(derived)),
                          room);
  } else {
    CompressFile(unpacked.Child(FileName(verified)), folder.Child(FileName(derived)), room);
  }
  // Both list names count as taken, including the derived one, whose copy in the archive is
  // deliberately not used.
  std::set<std::string> taken{kCompressedList.StdString(), kPlainList.StdString()};
  for (const UText<UTF8> name : {kManifest, kFullSite}) {
    const FileLocation source = unpacked.Child(FileName(name));
    const FileLocation target = folder.Child(FileName(name));
    FileItem item;
    // A listed file of the same name is already in the folder and wins, so this has to run after
    // the listed files are copied.
    if (item.Find(source) && !item.IsDirectory() && !target.Exists()) {
      CopyFileChecked(source, target, room);
      taken.insert(name.StdString());
    }
  }
  return taken;
}

}  // namespace

void UnpackArchivedSite(WindowsPlatform::FileReadingPath& archive, GatherOptionsManager& options,
                        GatherState& state, URLToGatherIDMap& map, SiteMastheadLookup& lookup,
                        VolumeRoom& room) {
  const TemporaryDirectoryLocation unpacked(options.GetUnpackDirectoryPath());
  VolumeWriteRoom writes(room, unpacked.Location());
  {
    // The inner block closes the archive before the unpacked files are read.
    FileReader reader(archive, 0);
    ExtractArchiveEntries(reader, unpacked.Location(), options.GetExtractLimitBytes(), writes);
  }
  const ArchivedSiteManifest manifest = ReadManifest(unpacked.Location());
  const UText<UTF8> url = manifest.SiteURL.Text();

  // The compressed list is preferred when the archive has both forms. The flag is kept because
  // CopyListsAndManifest must copy the same form that is verified here.
  const bool compressedList = FileItem().Find(unpacked.Location().Child(FileName(kCompressedList)));
  const FileLocation listFile =
      unpacked.Location().Child(FileName(compressedList ? kCompressedList : kPlainList));
  STDFileList list(true);
  FileListHeaderSet headers;
  ReadSignedSiteFileList(url, listFile, list, headers, lookup);
  // Past this check the manifest's version equals the signed one, so the code below can use it to
  // compare, to name the folder and to report. A list of version 12 beside a manifest of version
  // 13 is refused.
  if (list.Version() != manifest.Version) {
    Refuse(url, "its signed list is of version " + std::to_string(list.Version()) +
                    ", its manifest of version " + std::to_string(manifest.Version));
  }
  // Only what the list names, each file checked as it is written, enters the work folder, which
  // nothing serves until it is published.
  // Taken once the site's folder is known; held until the work folder is gone.
  MirrorDirectoryLockToken token(state.MirrorLocks());
  // Declared after the token because locals are destroyed in reverse order: the work folder goes
  // first, while the lock is still held.
  VersionWorkFolder work(options.GetGatherWorkFolder(), "archive");
  // Nothing in this function signals it, so the copy runs until it completes or fails.
  Interruptor never;
  const ListedFilesCopy copy =
      CopyListedFiles(unpacked.Location(), work.Location(), list,
                      AuthorizedDigestAlgorithms::Instance().AllowedAlgorithms(), never, writes);
  if (!copy.IsComplete()) {
    const ListedFilesCopy::Refused& first = copy.refused.front();
    // Cuts the work folder and the separator off the path: with a folder text of 10 characters the
    // relative name starts at index 11. Only the first refused file is named.
    Refuse(url, "a listed file " + DescribeListedFileRefusal(first.why).StdString() + ": " +
                    first.target.Text().StdString().substr(work.Location().Text().Length() + 1));
  }
  std::set<std::string> taken =
      CopyListsAndManifest(unpacked.Location(), work.Location(), compressedList, writes);
  taken.insert(copy.taken.begin(), copy.taken.end());

  // An archive that is not wanted has still been verified in full, so a bad one raises even when
  // its version is old. Returning here is no error, and no site ID has been created for it.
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
  // The lock comes first, and LoadArchive is not called when it cannot be had. Both refusals reach
  // the caller as files in use, and neither is reported to the gather state.
  if (!token.TryAcquireLock(folder) || !state.LoadArchive(siteID)) {
    throw GatherFilesInUse();
  }
  // The site is now loaded in the gather state, so both ways out of this block report an outcome
  // for it.
  try {
    LogArchiveEntriesLeftOut(unpacked.Location(), taken);
    // The files were not flushed one by one: one flush before the version is published.
    FlushVolume(work.Location());
    work.Publish(folder);
    state.SuccessfulSiteGather(siteID, "Successfully unpacked archived site.", manifest.Version,
                               manifest.SiteManyVersion, ExpectedSiteVersion::Absent(), folder);
    // Reached only once the gather state has accepted the version; if publishing or reporting
    // raises, the work folder is never marked as committed.
    work.Committed();
  } catch (...) {
    // The failure is reported to the gather state and then rethrown, so the caller sees the
    // original exception too.
    state.FailedSiteGather(siteID, ExpectedSiteVersion::Absent(),
                           DescribeCurrentException().Text());
    throw;
  }
  // Outside the try block on purpose: the version is already committed, so an error while pruning
  // reaches the caller without marking the site as failed. The token still holds the new folder's
  // lock here.
  PruneAfterCommit(state.MirrorLocks(), mirrorRoot, siteID, manifest.Version,
                   options.GetNumVersionsToServe());
}
