#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

class GatherOptionsManager;
class Interruptor;
class MirrorDirectoryLock;
class OpenSSLHashValue;
class WriteRoom;

// The many-version parts of the mirror root (GatherOptionsManager::GetSiteFolder) beside its
// version folders: each site's lists folder "manydirlists_{site}" with the lists, differences and
// archives of its many-versions (named by MirrorFolderNames.h), and the gather cache
// ("gathercache"), which holds site files under their names or as "{hex}.{algorithm}" by digest.
// Lists that still reference cached files are the "__mdirlist_" lists of every lists folder and
// the "__sdirlist" of every folder of the served sites (web root + "qzsites"); an entry names its
// cached file by its "haurlname".
// Threads: the gather thread that calls them; they take no lock but the mirror directory lock.

// Folders by their text, byte for byte.
using LocationSet = std::set<FileLocation, SiteFilesCheck::ByText>;

// Run after `committed` was committed. Reads every "__mdirlist_" list of the lists folder (an
// unreadable one counts as no version) and keeps the `keep` greatest many-versions
// (ManyVersionLess; a keep count of 0 counts as 1) and `committed` in any case: their
// "manymirror_" folders and every lists-folder file whose name holds the SHA-1 text of one of them
// (a difference file is kept by either end). Every other plain file of the lists folder is deleted;
// when any was left for deletion the gather cache is cleaned (DeleteUnreferencedCacheFiles); then
// the other "manymirror_{site}_" folders go (DeleteOldManyMirrorDirectories). Failures are logged
// on debug ("Cleanup: error deleting {path}: {text}", "DeleteUnreferencedCacheFiles error: {text}")
// and the prune goes on; only the listing of the lists folder raises.
void PruneManyVersionSite(MirrorDirectoryLock& locks, const FileLocation& listsFolder,
                          GatherOptionsManager& options, const FileLocation& siteRoot,
                          std::uint32_t siteID, std::uint32_t keep, const ManyVersion& committed);

// Deletes every folder of the site root whose name begins with "manymirror_{site}_" (byte for
// byte) and is not in `keep`, each under a lock of `locks` taken for the deletion: a folder
// whose lock is held elsewhere stays ("Mirror folder in use, not deleted: {path}" on debug). A link
// loses the link only. A failure is logged on debug as "DeleteOldManyMirrorDirectories: error
// deleting {path}: {text}" and the walk goes on.
void DeleteOldManyMirrorDirectories(MirrorDirectoryLock& locks, const FileLocation& siteRoot,
                                    std::uint32_t siteID, const LocationSet& keep);

// Deletes every plain file of the gather cache that no "haurlname" of a readable list names. The
// first failing deletion ends the clean-up and is raised.
void DeleteUnreferencedCacheFiles(const FileLocation& siteRoot, GatherOptionsManager& options);

// Deletes every plain file of the folder; sub-folders stay. A failure is logged on debug as
// "CleanupCorrupted: error deleting {name}: {text}" and the walk goes on.
void CleanupCorrupted(const FileLocation& folder);

// Adds every plain file of the site folder whose name does not begin with "__" (but
// "__maillist") to the gather cache once per allowed digest, as "{hex}.{algorithm}"; a cached
// file already there is left as it is. Each file is read once for all its digests, then given its
// cache names as links (TryLinkFile), copied, with room asked of `room`, only where the file
// system cannot link: cache files and version files are never rewritten in place, only replaced.
// Failures raise, the room's refusal among them.
void AddSiteFilesToGatherCache(const FileLocation& gatherCache, const FileLocation& siteFolder,
                               WriteRoom& room);

// The gather-cache files whose content was checked during this gather: the file's location text
// and the listed hash it matched ("{algorithm}:{hex}").
using CheckedCacheFiles = std::map<std::string, std::string>;
// The key of a checked hash in CheckedCacheFiles.
std::string CheckedHashKey(const OpenSSLHashValue& hash);

// Fills the version folder from the gather cache: for each entry of the list in order, the
// interruptor polled before each, its cached file (LocateCachedFile) is placed at
// SiteFolderLocator(folder) when its content has the entry's preferred allowed hash
// (SelectPreferredHash, AuthorizedDigestForHash): known from `checked`, else hashed here (one
// read). A placed file is a link to the cached one when the cached file already has the entry's
// time (cut to an even second) and the file system links; otherwise a copy that takes that time
// and asks the room (LinkOrCopyFile).
// Not placed, and the answer false: an entry without a file name, whose place is taken already,
// with nothing cached, without a usable hash, or whose cached file differs from its hash (logged on
// debug as "Cached file refused: {path}: differs from its listed hash"; it stays in the cache).
// True when every entry was placed. Failures: StopRequest; the room's refusal; the file layer's
// and the hashing's.
bool PlaceFilesFromGatherCache(const FileLocation& gatherCache, const FileLocation& folder,
                               const STDFileList& list, const DigestAlgorithmList& allowed,
                               const CheckedCacheFiles& checked, Interruptor& interruptor,
                               WriteRoom& room);

// Where the gather cache holds the entry's content: the entry's name inside the cache
// (AppendRelativePath, never outside it) when a file is there, else "{hex}.{algorithm}" of the
// first digest of the entry whose algorithm is allowed and whose file is there, else the name
// inside the cache, which does not exist. Raises only for a name that cannot be a path.
FileLocation LocateCachedFile(const FileLocation& gatherCache, const FileListEntry& entry);

// ReadFileList of the file into the list; false for any failure of the reading. A StopRequest is
// raised.
bool ReadFileListQuietly(const FileLocation& file, STDFileList& list);
