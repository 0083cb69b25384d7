#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

class FileItem;
class MirrorDirectoryLock;

// The folders of the mirror root that hold the gathered versions of sites, one folder per version:
// "enterprisemirror_{site}_{version}" for an integral version, "manymirror_{site}_{version}_{crc}"
// for a many-version ({crc} its ManyVersionCRC), numbers in decimal without leading zeros.

// The child of the root for the version. An empty range or an all-zero many-version gives the
// integral name.
FileLocation MakeMirrorFolderName(const FileLocation& mirrorRoot, std::uint32_t siteID,
                                  std::uint32_t version,
                                  ManyVersionRange manyVersion = ManyVersionRange());

// Deletes the site's integral version folders outside the kept window: the `keep` versions up to
// and including `current` stay (a keep count of 0 counts as 1; below keep, nothing at or under
// `current` goes); folders above `current` go too. Every entry whose name after
// "enterprisemirror_{site}_" is not a decimal number stays. Entries that are not directories (a
// link to one counts as one and loses the link only) are never touched. A folder whose mirror
// directory lock is held elsewhere is kept with the debug line "Mirror folder in use, not deleted:
// {path}" (the locks of `locks`). Call it only after the new version has been committed. Failures
// to list or delete raise.
void PruneOldSiteVersions(MirrorDirectoryLock& locks, const FileLocation& mirrorRoot,
                          std::uint32_t siteID, std::uint32_t current, std::uint32_t keep);
// PruneOldSiteVersions after the version has been committed: a failure is logged on critical as
// "Pruning after gather of site {id} failed: {text}" and never fails the gather.
void PruneAfterCommit(MirrorDirectoryLock& locks, const FileLocation& mirrorRoot,
                      std::uint32_t siteID, std::uint32_t current, std::uint32_t keep) noexcept;
// The same for any prefix ("enterprisemirror_3_" for site 3).
void PruneSiteVersionFolders(MirrorDirectoryLock& locks, const FileLocation& mirrorRoot,
                             UText<UTF8> prefix, std::uint32_t current, std::uint32_t keep);

// Deletes a mirror root entry under a lock of `locks` taken for the moment of the deletion: a
// directory with everything in it, anything else alone. A directory whose lock is held elsewhere is
// kept with the debug line above and the answer is false. Failures to delete raise.
bool DeleteMirrorEntryUnlessLocked(MirrorDirectoryLock& locks, const FileItem& item);

// The files of a many-version site's lists folder ("manydirlists_{site}" in the mirror root), each
// named by the ManyVersionSHA1 text {sha1} of the many-version it belongs to. Each returns the file's
// location in the lists folder; the name is one validated file-name component. They fail only as
// ManyVersionSHA1 does (OpenSSL start-up is needed).
// "__mdirlist_{sha1}": the version's file list, expanded.
FileLocation MDirListFileLocation(const FileLocation& listsFolder, const ManyVersion& version);
// "__mdirlistc_{sha1}": the same list as the parent sent it, compressed.
FileLocation MDirListCFileLocation(const FileLocation& listsFolder, const ManyVersion& version);
// "__alldiffs_{sha1}": the version's all-differences file.
FileLocation AllDiffsFileLocation(const FileLocation& listsFolder, const ManyVersion& version);
// "__fullsite_{sha1}": the version's full-site archive.
FileLocation FullSiteFileLocation(const FileLocation& listsFolder, const ManyVersion& version);
// "__diffsite_{sha1 of older}_to_{sha1 of newer}": the difference from one version to another.
FileLocation DiffSiteFileLocation(const FileLocation& listsFolder, const ManyVersion& older,
                                  const ManyVersion& newer);
// The same with the older version given by its SHA-1 text, which the caller has checked to be 40
// lower-case hexadecimal digits (a requester names its version so).
FileLocation DiffSiteFileLocation(const FileLocation& listsFolder, UText<UTF8> olderSHA1,
                                  const ManyVersion& newer);
