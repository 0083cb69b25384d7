/*
 * Looks up local files by content hash or by URL, from two XML index files that are each held in
 * memory as a map. Each lookup first reloads its map if the index file's write time has changed,
 * and an index file that fails the ownership and permission checks leaves its map empty. A hash
 * hit counts only after the file itself has been hashed again. A hash miss signals the indexer
 * through a trigger file, waits for that file to go away and looks once more, so such a lookup can
 * block for a while.
 */
#include "Relay/Downloads/HashIndex/HashIndex.h"

#include <array>
#include <cstdint>
#include <exception>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileOwnership.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/TextFiles.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/XML/ParseXMLTree.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeNode.h"

namespace {

// The element's text as a path: one trailing "\" or "/" is dropped from a text longer than one
// character.
FileLocation PathOfElement(const XMLTreeNode& element) {
  UText<UTF8> text = element.Text();
  // The length test keeps a lone "/" as the root: "/srv/a/" becomes "/srv/a", while "/" stays.
  if (text.Length() > 1 && (text.end()[-1] == '/' || text.end()[-1] == '\\')) {
    text = UText<UTF8>(text.begin(), text.end() - 1);
  }
  return FileLocation(text);
}

// The key is the raw digest bytes without the algorithm. SHA-1 gives 20 bytes and SHA-256 gives
// 32, so both kinds share one map without clashing.
std::string DigestKey(const OpenSSLHashValue& digest) { return digest.Bytes().StdString(); }

// What the file looks like now, so that an ignored file is reported once per change.
std::string StateOf(const FileLocation& path) {
  FileItem item;
  if (!item.Find(path)) {
    return std::string();
  }
  return std::to_string(item.Attributes()) + "/" + std::to_string(item.LastWriteTime()) + "/" +
         std::to_string(item.Size());
}

}  // namespace

bool HashIndex::URLLess::operator()(const CopiedUString<UTF8>& a,
                                    const CopiedUString<UTF8>& b) const noexcept {
  return URLTextLess(a.Text(), b.Text());
}

// Both index paths are read once, here, whereas the lookups ask the options on each call whether
// an index is set.
HashIndex::HashIndex(HashIndexOptions& options, const Event& stopEvent)
    : options_(options), stopEvent_(stopEvent) {
  hashIndex_.path = options.GetHashIndexPath();
  urlIndex_.path = options.GetUrlIndexPath();
}

// Returns true only when the file passed the checks and its write time differs from the one last
// loaded; the caller must then refill its map from the opened file. On false the map is either
// already cleared or still current.
template <class Clear>
bool HashIndex::OpenIfChanged(IndexFile& file, WindowsPlatform::FileReadingPath& opened,
                              Clear clear) {
  const std::uint32_t attributes = FileAttributes::Read(file.path);
  if (attributes == FileAttributes::kMissing) {
    // The stored time stays: the same file back unchanged is not read again.
    clear();
    file.ignoredState.clear();
    return false;
  }
  bool trusted = false;
  // A reparse point is never opened and falls through to the untrusted branch.
  if ((attributes & FileAttributes::kReparsePoint) == 0) {
    try {
      const std::array<FileName, 1> name = {file.path.Name()};
      opened.OpenBelow(file.path.Parent(), name);
      // The checks are made on the opened file, and the caller reads through the same object, so
      // what was checked is what gets parsed.
      trusted = IsRelayOwnedRegularFile(opened) && !IsWritableByGroupOrOthers(opened);
    } catch (const FileNotFoundError&) {
      // The file went away after its attributes were read, so this counts as missing, not as
      // untrusted.
      clear();
      return false;
    } catch (const FileIOError&) {
      trusted = false;
    }
  }
  if (!trusted) {
    clear();
    // Read again once it can be trusted, whatever its time then.
    file.loadedTime = std::numeric_limits<Time>::min();
    const std::string state = StateOf(file.path);
    if (state != file.ignoredState) {
      file.ignoredState = state;
      if (FoundationLog::IsEnabled(kCriticalChannel)) {
        const std::string line =
            "HashIndex: ignoring index file " + file.path.Text().StdString() + kIgnoredHint;
        FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
      }
    }
    return false;
  }
  file.ignoredState.clear();
  // Compared for equality, not for newer, so putting back an older index file also causes a
  // reload.
  if (opened.OpenedLastWriteTime() == file.loadedTime) {
    return false;
  }
  // Noted before the caller parses, so a malformed file is not parsed again on every lookup.
  file.loadedTime = opened.OpenedLastWriteTime();
  return true;
}

void HashIndex::ReloadHashIndexIfChanged() {
  WindowsPlatform::FileReadingPath opened;
  if (!OpenIfChanged(hashIndex_, opened, [this] { hashes_.clear(); })) {
    return;
  }
  hashes_.clear();
  try {
    const XMLTreeNode root = ParseXMLTree(ReadTextFile(opened, "UTF-8").Text());
    HashMap fresh;
    for (const XMLTreeNode& element : root.Children()) {
      // An element with both attributes gets two entries for one path; for a repeated digest the
      // last element wins.
      if (element.HasAttribute("sha1")) {
        fresh[DigestKey(HashValueFromHex(element.GetAttribute("sha1"), kSHA1NID))] =
            PathOfElement(element);
      }
      if (element.HasAttribute("sha256")) {
        fresh[DigestKey(HashValueFromHex(element.GetAttribute("sha256"), kSHA256NID))] =
            PathOfElement(element);
      }
    }
    // Reached only when every element was read, so a half-read index is never used.
    hashes_ = std::move(fresh);
  } catch (const std::exception&) {
    // A file that cannot be read whole leaves the map empty until it changes again.
  }
}

void HashIndex::ReloadURLIndexIfChanged() {
  WindowsPlatform::FileReadingPath opened;
  if (!OpenIfChanged(urlIndex_, opened, [this] { urls_.clear(); })) {
    return;
  }
  urls_.clear();
  try {
    const XMLTreeNode root = ParseXMLTree(ReadTextFile(opened, "UTF-8").Text());
    URLMap fresh;
    for (const XMLTreeNode& element : root.Children()) {
      fresh.insert_or_assign(CopyURLText(element.GetAttribute("url")), PathOfElement(element));
    }
    urls_ = std::move(fresh);
  } catch (const std::exception&) {
    // As for the hash index: the map stays empty until the file changes again.
  }
}

std::optional<FileLocation> HashIndex::CheckedHashHit(const OpenSSLHashValue& digest) const {
  const auto entry = hashes_.find(DigestKey(digest));
  if (entry == hashes_.end()) {
    return std::nullopt;
  }
  // The file may have changed since it was indexed, so its hash is computed anew with the
  // algorithm of the digest asked for. A mismatch counts as a miss and makes FindByHash trigger
  // the indexer.
  if (ComputeOpenSSLHash(entry->second, DigestForNID(digest.Algorithm())) == digest) {
    return entry->second;
  }
  return std::nullopt;
}

std::optional<FileLocation> HashIndex::FindByHash(const OpenSSLHashValue& digest) {
  if (!options_.HasHashIndex()) {
    return std::nullopt;
  }
  ReloadHashIndexIfChanged();
  if (std::optional<FileLocation> hit = CheckedHashHit(digest)) {
    return hit;
  }
  TriggerIndexer();
  ReloadHashIndexIfChanged();
  return CheckedHashHit(digest);
}

// Unlike a hash hit, the path is returned as indexed, without looking at the file, and a miss does
// not trigger the indexer.
std::optional<FileLocation> HashIndex::FindByURL(UText<UTF8> url) {
  if (!options_.HasUrlIndex()) {
    return std::nullopt;
  }
  ReloadURLIndexIfChanged();
  const auto entry = urls_.find(CopiedUString<UTF8>(url));
  if (entry == urls_.end()) {
    return std::nullopt;
  }
  return entry->second;
}

void HashIndex::TriggerIndexer() {
  const FileLocation trigger = options_.GetIndexerTriggerPath();
  // A trigger left from an earlier call is removed first, so that a new one can be created.
  RemoveQuietly(trigger);
  try {
    CreateNewFileChecked(trigger);
  } catch (const std::exception&) {
  }
  // Waits of 1, 2, 4 ... seconds while the trigger is there (a trigger that could not be made
  // ends the wait at once), up to the longest step the settings allow.
  const std::int64_t longestSeconds = options_.GetIndexerWaitTime();
  // The setting bounds each single wait, not their sum: with 10 the waits are 1, 2, 4 and 8
  // seconds, 15 in all, and with 0 there is none.
  for (std::int64_t seconds = 1;
       seconds <= longestSeconds && FileAttributes::Read(trigger) != FileAttributes::kMissing;
       seconds *= 2) {
    // A stop ends the waiting early; FindByHash still does its second lookup.
    if (stopEvent_.Wait(seconds * kMicrosecondsPerSecond)) {
      return;
    }
  }
}
