/*
 * Builds the paths of version folders and lists files, and deletes the version folders of a site
 * that fall outside a kept window. PruneAfterCommit calls PruneOldSiteVersions, which makes the
 * site's prefix for PruneSiteVersionFolders; that one picks the folders and hands each to
 * DeleteMirrorEntryUnlessLocked. Naming and pruning meet only in the text
 * "enterprisemirror_{site}_", which is written out in both places and must stay the same in both.
 * Many-version folders begin with "manymirror_" and are therefore not touched by
 * PruneOldSiteVersions.
 */
#include "Relay/GatherService/MirrorFolders/MirrorFolderNames.h"

#include <vector>

#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/ManyVersionSHA1.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// The hash always comes last, so the callers differ only in the prefix: "__mdirlist_" and a
// version whose hash starts with 2219 give "__mdirlist_2219...".
FileLocation ListsFolderFile(const FileLocation& listsFolder, UText<UTF8> prefix,
                             const ManyVersion& version) {
  const CopiedUString<UTF8> sha1 = ManyVersionSHA1(version);
  return listsFolder.Child(MakeFileName(ConcatenateText(prefix, sha1.Text()).Text()));
}

}  // namespace

FileLocation MDirListFileLocation(const FileLocation& listsFolder, const ManyVersion& version) {
  return ListsFolderFile(listsFolder, "__mdirlist_", version);
}

FileLocation MDirListCFileLocation(const FileLocation& listsFolder, const ManyVersion& version) {
  return ListsFolderFile(listsFolder, "__mdirlistc_", version);
}

FileLocation AllDiffsFileLocation(const FileLocation& listsFolder, const ManyVersion& version) {
  return ListsFolderFile(listsFolder, "__alldiffs_", version);
}

FileLocation FullSiteFileLocation(const FileLocation& listsFolder, const ManyVersion& version) {
  return ListsFolderFile(listsFolder, "__fullsite_", version);
}

FileLocation DiffSiteFileLocation(const FileLocation& listsFolder, const ManyVersion& older,
                                  const ManyVersion& newer) {
  // The temporary hash text lives until the whole return expression is done, so the inner call can
  // read it through the view.
  return DiffSiteFileLocation(listsFolder, ManyVersionSHA1(older).Text(), newer);
}

FileLocation DiffSiteFileLocation(const FileLocation& listsFolder, UText<UTF8> olderSHA1,
                                  const ManyVersion& newer) {
  // The older hash becomes part of the prefix, and only the newer version is hashed by
  // ListsFolderFile.
  const CopiedUString<UTF8> prefix = JoinText({UText<UTF8>("__diffsite_"), olderSHA1,
                                               UText<UTF8>("_to_")},
                                              "");
  return ListsFolderFile(listsFolder, prefix.Text(), newer);
}

FileLocation MakeMirrorFolderName(const FileLocation& mirrorRoot, std::uint32_t siteID,
                                  std::uint32_t version, ManyVersionRange manyVersion) {
  const ManyVersion many(manyVersion);
  CopiedUString<UTF8> name;
  if (many.IsZero()) {
    name = JoinText({UText<UTF8>("enterprisemirror_"), FormatDecimal(siteID).Text(),
                     UText<UTF8>("_"), FormatDecimal(version).Text()},
                    "");
  } else {
    // The CRC tells apart many-versions that share one integral version: site 3, version 47 and
    // {1, 2} give "manymirror_3_47_1900064949".
    name = JoinText({UText<UTF8>("manymirror_"), FormatDecimal(siteID).Text(), UText<UTF8>("_"),
                     FormatDecimal(version).Text(), UText<UTF8>("_"),
                     FormatDecimal(ManyVersionCRC(many)).Text()},
                    "");
  }
  return mirrorRoot.Child(FileName(name.Text()));
}

void PruneOldSiteVersions(MirrorDirectoryLock& locks, const FileLocation& mirrorRoot,
                          std::uint32_t siteID, std::uint32_t current, std::uint32_t keep) {
  // The underscore at the end keeps other sites out: without it the prefix for site 3 would also
  // match "enterprisemirror_31_5".
  const CopiedUString<UTF8> prefix = JoinText(
      {UText<UTF8>("enterprisemirror_"), FormatDecimal(siteID).Text(), UText<UTF8>("_")}, "");
  PruneSiteVersionFolders(locks, mirrorRoot, prefix.Text(), current, keep);
}

void PruneSiteVersionFolders(MirrorDirectoryLock& locks, const FileLocation& mirrorRoot,
                             UText<UTF8> prefix, std::uint32_t current, std::uint32_t keep) {
  // The folder just gathered always stays.
  std::uint64_t kept = keep == 0 ? 1 : keep;
  // The window cannot reach below version 0. With current 3 and keep 7, kept becomes 4 and lowest
  // 0; without this step the unsigned subtraction below would wrap to a huge number and every
  // numbered folder would be doomed.
  if (current < kept) {
    kept = std::uint64_t{current} + 1;
  }
  // With current 47 and keep 7 the lowest kept version is 41. The sum is made in 64 bits because
  // current + 1 would wrap to 0 for 4294967295.
  const std::uint64_t lowest = std::uint64_t{current} + 1 - kept;
  const CopiedUString<UTF8> pattern = JoinText({prefix, UText<UTF8>("*")}, "");
  // Deletion waits until the listing is finished, so the directory does not change while the loop
  // reads it.
  std::vector<FileItem> doomed;
  for (FileLoop loop(mirrorRoot, pattern.Text()); loop.HasMore(); loop.Next()) {
    const FileItem& item = loop.Current();
    const UText<UTF8> name = item.NameText();
    // A name no longer than the prefix has no number after it.
    if (!item.IsDirectory() || name.Length() <= prefix.Length()) {
      continue;
    }
    std::uint32_t number = 0;
    if (TryParseUInt32(UText<UTF8>(name.View().substr(prefix.Length())), number) !=
        NumeralStatus::kValid) {
      continue;
    }
    // Version 48 goes when 47 is current, just as 40 goes when the lowest is 41.
    if (number < lowest || number > current) {
      doomed.push_back(item);
    }
  }
  // A deletion that throws ends the loop, and the folders after it stay until another prune. A
  // locked folder only returns false, so the loop goes on.
  for (const FileItem& item : doomed) {
    DeleteMirrorEntryUnlessLocked(locks, item);
  }
}

bool DeleteMirrorEntryUnlessLocked(MirrorDirectoryLock& locks, const FileItem& item) {
  if (!item.IsDirectory()) {
    RemoveItemChecked(item.Location());
    return true;
  }
  // The token lives until the return, so nobody else can claim the folder in this registry while
  // its tree is being deleted.
  MirrorDirectoryLockToken token(locks);
  if (!token.TryAcquireLock(item.Location())) {
    LogLine(
        kDebugChannel,
        JoinText({UText<UTF8>("Mirror folder in use, not deleted: "), item.Location().Text()}, "")
            .Text());
    return false;
  }
  DeleteTreeIfPresent(item.Location());
  return true;
}

void PruneAfterCommit(MirrorDirectoryLock& locks, const FileLocation& mirrorRoot,
                      std::uint32_t siteID, std::uint32_t current, std::uint32_t keep) noexcept {
  try {
    PruneOldSiteVersions(locks, mirrorRoot, siteID, current, keep);
  } catch (...) {
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel) << UText<UTF8>("Pruning after gather of site ") << siteID
                                   << UText<UTF8>(" failed: ") << DescribeCurrentException().Text();
    }
  }
}
