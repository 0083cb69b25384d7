/*
 * Prunes old site versions and moves files between site folders and the gather cache. Pruning runs
 * in a fixed order: file lists, then the cache, then mirror folders, because a cache file stays
 * only while a remaining list names it. In the other direction, site files enter the cache under
 * names made from their digests, and LocateCachedFile builds the same names to find them again.
 * PlaceFilesFromGatherCache checks each file it finds against the signed list before giving it a
 * place in a site folder.
 */
#include "Relay/GatherService/SiteGather/MirrorLayout.h"

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Relay/GatherService/MirrorFolders/MirrorFolderNames.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/GatherService/SiteGather/LinkOrCopyFile.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/FileLists/ReadFileList.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/ManyVersionSHA1.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kMDirListPrefix = "__mdirlist_";

// Must be called from inside a catch block, since the text comes from the exception being handled.
void LogFailure(UText<UTF8> what, UText<UTF8> subject) {
  const CopiedUString<UTF8> text = DescribeCurrentException();
  LogLine(kDebugChannel, JoinText({what, subject, UText<UTF8>(": "), text.Text()}, "").Text());
}

bool Contains(UText<UTF8> text, UText<UTF8> part) {
  return text.View().find(part.View()) != std::string_view::npos;
}

// The plain files (or the folders) directly in the folder.
std::vector<FileItem> ListItems(const FileLocation& folder, bool directories) {
  // The items are collected before the caller sees them, so a caller may delete entries while
  // going through the result.
  std::vector<FileItem> items;
  for (FileLoop loop(folder); loop.HasMore(); loop.Next()) {
    const FileItem& item = loop.Current();
    if (item.IsDirectory() == directories) {
      items.push_back(item);
    }
  }
  return items;
}

// Writes each block to every receiver in turn.
class FanOutReceiver : public DataReceiver {
 public:
  // The receivers are borrowed and must outlive this object. They run in the order given, and one
  // that raises keeps the later ones from getting that call.
  explicit FanOutReceiver(std::vector<DataReceiver*> outputs) : outputs_(std::move(outputs)) {}
  void Begin() override {
    for (DataReceiver* output : outputs_) {
      output->Begin();
    }
  }
  void Write(const char* begin, const char* end) override {
    for (DataReceiver* output : outputs_) {
      output->Write(begin, end);
    }
  }
  void End() override {
    for (DataReceiver* output : outputs_) {
      output->End();
    }
  }

 private:
  std::vector<DataReceiver*> outputs_;
};

// The hash "ab12" under the algorithm name "sha256" becomes the file name "ab12.sha256". Storing
// and finding both go through here, so a change of the form would leave files already in the cache
// unfound.
FileLocation DigestAddressedFile(const FileLocation& gatherCache, UText<UTF8> hex,
                                 UText<UTF8> algorithm) {
  return gatherCache.Child(MakeFileName(JoinText({hex, UText<UTF8>("."), algorithm}, "").Text()));
}

// Folders of the root for the committed many-version when its own list was not readable: every
// "manymirror_{site}_{version}_{crc}" with its CRC.
void KeepFoldersOfCRC(const FileLocation& siteRoot, std::uint32_t siteID, std::uint32_t crc,
                      LocationSet& keep) {
  const CopiedUString<UTF8> prefix = JoinText(
      {UText<UTF8>("manymirror_"), FormatDecimal(siteID).Text(), UText<UTF8>("_")}, "");
  const CopiedUString<UTF8> suffix = ConcatenateText("_", FormatDecimal(crc).Text());
  for (const FileItem& item : ListItems(siteRoot, true)) {
    // For site 12 and CRC 99, "manymirror_12_7_99" leaves "7_99" after the prefix and matches
    // "_99". The "_" that ends the prefix keeps site 123 out, and the one that starts the suffix
    // keeps out a CRC of 199.
    const std::string_view name = item.NameText().View();
    if (name.starts_with(prefix.Text().View()) &&
        name.substr(prefix.Length()).ends_with(suffix.Text().View())) {
      keep.insert(item.Location());
    }
  }
}

}  // namespace

bool ReadFileListQuietly(const FileLocation& file, STDFileList& list) {
  try {
    ReadFileList(file, 0, list);
    return true;
  } catch (const StopRequest&) {
    throw;
  } catch (const DebuggableException&) {
    return false;
  }
}

// Reads the lists to learn which versions exist, works out the folders and digests to keep, then
// deletes the rest. A deletion that fails is logged and does not hold up the others.
void PruneManyVersionSite(MirrorDirectoryLock& locks, const FileLocation& listsFolder,
                          GatherOptionsManager& options, const FileLocation& siteRoot,
                          std::uint32_t siteID, std::uint32_t keep, const ManyVersion& committed) {
  std::vector<FileItem> files = ListItems(listsFolder, false);

  // Ordered by many-version, so the walk from the back meets the greatest first. Lists of the same
  // many-version share one entry, and the last one read sets its version number.
  std::map<ManyVersion, std::uint32_t, ManyVersionLess> versions;
  for (const FileItem& file : files) {
    if (!Contains(file.NameText(), kMDirListPrefix)) {
      continue;
    }
    STDFileList list(true);
    if (ReadFileListQuietly(file.Location(), list)) {
      versions[list.SourceVersions()] = list.Version();
    }
  }

  // The version just committed always stays, and so does the newest when the count is 0.
  const std::uint32_t kept = keep == 0 ? 1 : keep;
  LocationSet keepFolders;
  // Taken from the argument and not from the lists, so the committed version's files stay even
  // when its list could not be read.
  std::vector<CopiedUString<UTF8>> keptDigests{ManyVersionSHA1(committed)};
  const auto own = versions.find(committed);
  if (own != versions.end()) {
    keepFolders.insert(MakeMirrorFolderName(siteRoot, siteID, own->second, committed));
  } else {
    // Without a readable list the version number, a part of the folder name, is unknown, so the
    // folder is recognised by its CRC.
    KeepFoldersOfCRC(siteRoot, siteID, ManyVersionCRC(committed), keepFolders);
  }
  // The committed version is kept on top of this count unless the walk meets it. With a count of 2
  // and versions 5, 6 and 7, committing 7 keeps 7 and 6, while committing 5 keeps 7, 6 and 5.
  std::uint32_t walked = 0;
  for (auto it = versions.rbegin(); it != versions.rend() && walked < kept; ++it, ++walked) {
    keepFolders.insert(MakeMirrorFolderName(siteRoot, siteID, it->second, it->first));
    keptDigests.push_back(ManyVersionSHA1(it->first));
  }
  // From here on "files" holds what is to be deleted. That is each plain file of the folder whose
  // name contains no kept digest, so lists that could not be read and files that are no lists go
  // too.
  std::erase_if(files, [&keptDigests](const FileItem& file) {
    for (const CopiedUString<UTF8>& digest : keptDigests) {
      if (Contains(file.NameText(), digest.Text())) {
        return true;
      }
    }
    return false;
  });

  for (const FileItem& file : files) {
    try {
      RemoveItemChecked(file.Location());
    } catch (const std::exception&) {
      LogFailure("Cleanup: error deleting ", file.Location().Text());
    }
  }
  // With no list due for removal, this call has dropped no reference, so the costly reading of all
  // lists is skipped.
  if (!files.empty()) {
    try {
      DeleteUnreferencedCacheFiles(siteRoot, options);
    } catch (const std::exception&) {
      LogFailure("DeleteUnreferencedCacheFiles error: ", "");
    }
  }
  DeleteOldManyMirrorDirectories(locks, siteRoot, siteID, keepFolders);
}

void DeleteOldManyMirrorDirectories(MirrorDirectoryLock& locks, const FileLocation& siteRoot,
                                    std::uint32_t siteID, const LocationSet& keep) {
  const CopiedUString<UTF8> prefix = JoinText(
      {UText<UTF8>("manymirror_"), FormatDecimal(siteID).Text(), UText<UTF8>("_")}, "");
  for (const FileItem& item : ListItems(siteRoot, true)) {
    // The "_" at the end of the prefix matters here as well: site 1 must not match
    // "manymirror_12_7_99", which belongs to site 12.
    if (!TextStartsWith(item.NameText(), prefix.Text()) || keep.contains(item.Location())) {
      continue;
    }
    try {
      DeleteMirrorEntryUnlessLocked(locks, item);
    } catch (const std::exception&) {
      LogFailure("DeleteOldManyMirrorDirectories: error deleting ", item.Location().Text());
    }
  }
}

// The cache is shared by the sites, so the lists of all of them are gathered before anything is
// deleted. Leaving out a place where lists are kept would delete cache files still in use. An
// exception from a deletion is not caught here; PruneManyVersionSite logs it and goes on with the
// folders.
void DeleteUnreferencedCacheFiles(const FileLocation& siteRoot, GatherOptionsManager& options) {
  std::vector<FileLocation> lists;
  for (const FileItem& folder : ListItems(siteRoot, true)) {
    if (!TextStartsWithIgnoringCase(folder.NameText(), "manydirlists")) {
      continue;
    }
    for (const FileItem& file : ListItems(folder.Location(), false)) {
      if (TextStartsWithIgnoringCase(file.NameText(), kMDirListPrefix)) {
        lists.push_back(file.Location());
      }
    }
  }
  // Served sites have a list of their own, which counts as a reference just like the many-version
  // lists of the site root.
  const FileLocation servedSites = options.GetWWWRootFolder().Child(MakeFileName("qzsites"));
  for (const FileItem& folder : ListItems(servedSites, true)) {
    const FileLocation list = folder.Location().Child(MakeFileName("__sdirlist"));
    if (list.Exists()) {
      lists.push_back(list);
    }
  }

  std::unordered_set<std::string> referenced;
  for (const FileLocation& file : lists) {
    STDFileList list(true);
    // A list that cannot be read adds no references, so files named only by it count as
    // unreferenced.
    if (ReadFileListQuietly(file, list)) {
      for (const FileListEntry& entry : list.Entries()) {
        referenced.insert(entry.haURLName.Text().StdString());
      }
    }
  }
  for (const FileItem& item : ListItems(options.GetGatherCacheFolder(), false)) {
    // The file name must equal the listed name exactly, case included. Subfolders of the cache are
    // not looked at.
    if (!referenced.contains(item.NameText().StdString())) {
      DeleteFileItemChecked(item.Location());
    }
  }
}

// Removes the plain files directly in the folder; the folder itself and its subfolders stay. One
// failure does not stop the rest.
void CleanupCorrupted(const FileLocation& folder) {
  for (const FileItem& item : ListItems(folder, false)) {
    try {
      RemoveItemChecked(item.Location());
    } catch (const std::exception&) {
      LogFailure("CleanupCorrupted: error deleting ", item.NameText());
    }
  }
}

void AddSiteFilesToGatherCache(const FileLocation& gatherCache, const FileLocation& siteFolder,
                               WriteRoom& room) {
  const DigestAlgorithmList allowed = AuthorizedDigestAlgorithms::Instance().AllowedAlgorithms();
  for (const FileItem& item : ListItems(siteFolder, false)) {
    const UText<UTF8> name = item.NameText();
    // Names starting with "__" are left out of the cache, with "__maillist" as the one exception.
    if (TextStartsWith(name, "__") && name != UText<UTF8>("__maillist")) {
      continue;
    }
    // One hasher per allowed algorithm lets a single read of the file give all digests. The raw
    // pointers in "outputs" stay valid while "hashers" grows, because each hasher lives in its own
    // allocation.
    std::vector<std::unique_ptr<OpenSSLHashReceiver>> hashers;
    std::vector<DataReceiver*> outputs;
    for (const CopiedUString<UTF8>& algorithm : allowed) {
      hashers.push_back(std::make_unique<OpenSSLHashReceiver>(DigestNIDFromName(algorithm.Text())));
      outputs.push_back(hashers.back().get());
    }
    FanOutReceiver fanOut(outputs);
    SendFileToReceiver(item.Location(), fanOut);
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      const CopiedUString<UTF8> hex = hashers[i]->HashValue().ToHex();
      const FileLocation cached = DigestAddressedFile(gatherCache, hex.Text(), allowed[i].Text());
      // Each algorithm gets its own cache name, so two allowed algorithms give two names for one
      // file. A name already present is taken as holding this content. Room is asked for only when
      // the link is refused and a copy has to be made.
      if (!cached.Exists() && !TryLinkFile(item.Location(), cached)) {
        CopyFileChecked(item.Location(), cached, room);
      }
    }
  }
}

// Looks first for the entry's own relative path in the cache, then for its digest names in the
// order the entry lists them. The result may not exist: when nothing is found, the first path
// comes back, so the caller has to check it.
FileLocation LocateCachedFile(const FileLocation& gatherCache, const FileListEntry& entry) {
  const CopiedUString<UTF8> relative =
      ConcatenateText(entry.directoryPath.Text(), entry.fileName.Text());
  const FileLocation candidate = AppendRelativePath(gatherCache, relative.Text());
  FileItem found;
  // An entry whose path leads to the cache folder itself names no file there and can only be found
  // by digest.
  if (!(candidate == gatherCache) && found.Find(candidate) && !found.IsDirectory()) {
    return candidate;
  }
  const AuthorizedDigestAlgorithms& authorized = AuthorizedDigestAlgorithms::Instance();
  for (const OpenSSLHashValue& digest : entry.digests) {
    // Skips digests of an unknown algorithm, without a value, or of an algorithm that is not
    // authorized, so that none of these can select a file.
    if (digest.AlgorithmNID() == 0 || digest.IsEmpty() ||
        !authorized.IsAllowedName(digest.AlgorithmName())) {
      continue;
    }
    const CopiedUString<UTF8> hex = digest.ToHex();
    const FileLocation cached = DigestAddressedFile(gatherCache, hex.Text(), digest.AlgorithmName());
    if (found.Find(cached) && !found.IsDirectory()) {
      return cached;
    }
  }
  return candidate;
}

// Gives a form such as "sha256:ab12". Whoever fills the table of checked files must use the same
// form, or the comparison in PlaceFilesFromGatherCache fails and the file is hashed again.
std::string CheckedHashKey(const OpenSSLHashValue& hash) {
  return hash.AlgorithmName().StdString() + ":" + hash.ToHexStdString();
}

// Places what it can and goes on past entries it cannot place; true means that every entry was
// placed by this call. After false the folder may hold a part of the files. A stop, a refusal of
// room or a failed copy leaves as an exception.
bool PlaceFilesFromGatherCache(const FileLocation& gatherCache, const FileLocation& folder,
                               const STDFileList& list, const DigestAlgorithmList& allowed,
                               const CheckedCacheFiles& checked, Interruptor& interruptor,
                               WriteRoom& room) {
  const SiteFileLocator locate = SiteFolderLocator(folder);
  bool complete = true;
  for (const FileListEntry& entry : list.Entries()) {
    interruptor.CheckForStop();
    const FileLocation target = locate(entry);
    FileItem cachedItem;
    // A target equal to the folder means that the entry has no place of its own. A file already
    // there is left as it is, so two entries for one target also make the result false.
    if (target == folder || target.Exists()) {
      complete = false;
      continue;
    }
    const FileLocation cached = LocateCachedFile(gatherCache, entry);
    const OpenSSLHashValue* const expected = SelectPreferredHash(allowed, entry.digests);
    const EVP_MD* const digest = expected == nullptr ? nullptr : AuthorizedDigestForHash(*expected);
    // An entry without an allowed hash is not placed even when a cached file exists, since nothing
    // could vouch for its bytes.
    if (digest == nullptr || !cachedItem.Find(cached) || cachedItem.IsDirectory()) {
      complete = false;
      continue;
    }
    // The costly hash is skipped only when the table holds this path with exactly the expected
    // hash; a record of another algorithm or value does not count. The check comes before placing,
    // because a link would share the wrong content at once.
    const auto known = checked.find(cached.Text().StdString());
    if (!(known != checked.end() && known->second == CheckedHashKey(*expected)) &&
        !(ComputeOpenSSLHash(cached, digest) == *expected)) {
      if (IsLogEnabled(kDebugChannel)) {
        LogMessage(kDebugChannel) << UText<UTF8>("Cached file refused: ") << cached.Text()
                                  << UText<UTF8>(": differs from its listed hash");
      }
      complete = false;
      continue;
    }
    // LinkOrCopyFile needs the target's folder to exist.
    CreateDirectoryChain(target.Parent());
    // The file is linked only when the cached one already bears exactly this truncated time;
    // otherwise it is copied and takes up room.
    LinkOrCopyFile(cached, target, TruncateToEvenSecond(entry.modified), room);
  }
  return complete;
}
