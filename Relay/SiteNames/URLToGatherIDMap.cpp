/*
 * Hands out numeric IDs for site URLs and keeps the pairs in a file. SiteURLKey reduces a URL to
 * its key, which is then looked up or added under the lock. Construction loads the XML file or,
 * failing that, the older binary one; later, each change to the pairs or to the next ID rewrites
 * the whole XML file before the call returns. Load and Save do not take the lock themselves: their
 * callers must hold it.
 */
#include "Relay/SiteNames/URLToGatherIDMap.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "Relay/Interfaces/SiteIDLimit.h"
#include "Relay/SiteNames/Errors.h"
#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"
#include "Shared/Portable/Vantreel/Files/TextFiles.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/XML/XMLLineWriter.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeParserPL.h"

namespace {

// A record's length counts its own four bytes and the four of the ID, so a URL of 20 bytes is
// stored with length 28.
constexpr std::uint32_t kLegacyRecordHead = 8;
constexpr std::uint32_t kLegacyLongestURL = 1016;

// Only `text` is folded, so `expected` must be given in lower case.
bool EqualsIgnoringASCIICase(UText<UTF8> text, std::string_view expected) {
  if (text.Length() != expected.size()) {
    return false;
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char c = text.begin()[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != expected[i]) {
      return false;
    }
  }
  return true;
}

void Insert(SiteIDMap& pairs, std::string key, std::uint32_t siteID) {
  // emplace leaves an existing pair alone and reports false, so a repeated key fails here rather
  // than being dropped silently.
  if (!pairs.emplace(std::move(key), siteID).second) {
    throw MalformedMapFile();
  }
}

}  // namespace

std::string SiteURLKey(UText<UTF8> url) {
  const URLInfo info(url);
  if (!info.HasScheme() || !info.HasAuthority() || !info.HasPath() || info.Path().IsEmpty()) {
    return std::string();
  }
  const UText<UTF8> scheme = info.Scheme();
  if (!EqualsIgnoringASCIICase(scheme, "http") && !EqualsIgnoringASCIICase(scheme, "https")) {
    return std::string();
  }
  std::string key = scheme.StdString();
  key += "://";
  key += info.Authority().StdString();
  key += info.Path().StdString();
  return key;
}

std::uint32_t ReadSiteMapDocument(UText<UTF8> document, SiteIDMap& pairs) {
  XMLTreeParserPL parser;
  parser.Parse(document);
  // A document that breaks off is refused as a whole. Completeness is tested first, before the
  // root is touched.
  if (!parser.IsComplete() || parser.Root()->Attributes().empty()) {
    throw MalformedMapFile();
  }
  XMLElementPL& root = *parser.Root();
  // Attributes are taken by position, not by name, so NextID and ID must stay the first attributes
  // in what Save writes.
  const std::uint32_t nextID = ParseUInt32(root.Attributes().front().value.Text());
  for (const XMLElementPL& pair : root.Children()) {
    if (pair.Attributes().empty()) {
      throw MalformedMapFile();
    }
    const std::uint32_t siteID = ParseUInt32(pair.Attributes().front().value.Text());
    const std::string url = pair.Text().StdString();
    if (pairs.contains(url)) {
      throw MalformedMapFile();
    }
    if (!SiteURLKey(pair.Text()).empty()) {
      Insert(pairs, url, siteID);
    }
  }
  return nextID;
}

void ReadLegacySiteMap(DataReader& reader, SiteIDMap& pairs, std::uint32_t& largestID) {
  while (!reader.AtEnd()) {
    const std::uint32_t length = ReadUInt32(reader);
    if (length == kLegacyRecordHead) {
      return;
    }
    // Below 8 the difference wraps, so one test refuses both ends.
    if (length - kLegacyRecordHead > kLegacyLongestURL) {
      // A length of 7 gives 4294967295 and a length of 1025 gives 1017, both above 1016; 1024 just
      // passes.
      throw MalformedMapFile();
    }
    const std::uint32_t siteID = ReadUInt32(reader);
    // Noted before the URL is read, so the ID of a record that is cut off within its URL still
    // counts as used.
    largestID = std::max(largestID, siteID);
    std::string url(length - kLegacyRecordHead, '\0');
    reader.ReadExactly(url.data(), url.data() + url.size());
    Insert(pairs, std::move(url), siteID);
  }
}

URLToGatherIDMap::URLToGatherIDMap(const FileLocation& inboxFolder, SiteIDLimit& limit)
    : file_(inboxFolder.Child(FileName("qzemapfile.xml"))),
      legacyFile_(inboxFolder.Child(FileName("qzemapfile"))),
      limit_(limit) {
  // No other thread can know the object yet; this keeps the rule that Load and Save run with the
  // lock held.
  const std::lock_guard<std::mutex> hold(lock_);
  Load();
}

void URLToGatherIDMap::Load() {
  map_.clear();
  try {
    // The next ID is assigned only when the whole document was read; pairs gathered before a
    // failure are cleared below.
    nextID_ = ReadSiteMapDocument(ReadTextFile(file_, "UTF-8").Text(), map_);
    return;
  } catch (const std::exception&) {
    // Missing or malformed: the older file is consulted.
    map_.clear();
  }
  // Declared outside the try block so that it survives a failed read.
  std::uint32_t largestID = 0;
  try {
    WindowsPlatform::FileReadingPath path(legacyFile_);
    FileReader reader(path, 0);
    ReadLegacySiteMap(reader, map_, largestID);
  } catch (const std::exception&) {
    // Missing or malformed: nothing of it is kept but the IDs it used.
    map_.clear();
  }
  // If the largest ID read was 41, the next is 42; if no ID was read, it is 1.
  nextID_ = largestID + 1;
  // The old file goes only after the new one is written, so a failed save does not lose the pairs
  // it holds.
  if (Save()) {
    // Left in place when it cannot be removed; it is read again only while the XML file cannot be.
    RemoveQuietly(legacyFile_);
  }
}

bool URLToGatherIDMap::Save() {
  try {
    // The relay's own small map: not counted against the volume's room.
    WriteRoom::Uncounted ownFile;
    FileReplacingDataSink sink(file_, ownFile);
    LineFlattener lines(sink, "\r\n");
    XMLLineWriter writer(lines, 0);
    XMLAttributeList rootAttributes;
    rootAttributes.Append({CopiedUString<UTF8>("NextID"),
                           CopiedUString<UTF8>(FormatDecimal(nextID_).Text())});
    writer.StartDocument("URLtoID", rootAttributes);
    for (const auto& [key, siteID] : map_) {
      XMLAttributeList attributes;
      attributes.Append(
          {CopiedUString<UTF8>("ID"), CopiedUString<UTF8>(FormatDecimal(siteID).Text())});
      writer.StartElement("UrlToIdPair", attributes);
      writer.WriteText(UText<UTF8>(key));
      writer.EndElement();
    }
    writer.EndDocument();
    return true;
  } catch (const std::exception&) {
    // The change in memory is not undone, so map and file differ until a later save succeeds.
    return false;
  }
}

std::uint32_t URLToGatherIDMap::GetSiteID(UText<UTF8> url) {
  const std::string key = SiteURLKey(url);
  if (key.empty()) {
    return 0;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = map_.find(key);
  return found == map_.end() ? 0 : found->second;
}

std::uint32_t URLToGatherIDMap::GetOrCreateSiteID(UText<UTF8> url) {
  std::string key = SiteURLKey(url);
  if (key.empty()) {
    return 0;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = map_.find(key);
  if (found != map_.end()) {
    return found->second;
  }
  // Asked only after the lookup, so a URL that already has an ID keeps getting it even when the
  // map is full.
  if (map_.size() >= limit_.GetMaxSiteIDs()) {
    return 0;
  }
  // With nextID_ at 5 the URL gets 5 and nextID_ becomes 6; a failed save does not give the number
  // back.
  const std::uint32_t siteID = nextID_++;
  map_.emplace(std::move(key), siteID);
  return Save() ? siteID : 0;
}

SiteIDMap URLToGatherIDMap::Snapshot() {
  const std::lock_guard<std::mutex> hold(lock_);
  return map_;
}

CopiedUString<UTF8> URLToGatherIDMap::GetURL(std::uint32_t siteID) {
  const std::lock_guard<std::mutex> hold(lock_);
  // The map is ordered by key, so finding an ID means walking through the pairs.
  for (const auto& [key, id] : map_) {
    if (id == siteID) {
      return CopiedUString<UTF8>(UText<UTF8>(key));
    }
  }
  throw NoSuchGatherSiteID();
}

CopiedUString<UTF8> URLToGatherIDMap::GetURLText(std::uint32_t siteID) {
  try {
    // GetURL takes the lock itself. Holding it here as well would lock a non-recursive mutex
    // twice.
    return GetURL(siteID);
  } catch (const NoSuchGatherSiteID&) {
    return CopiedUString<UTF8>("No URL for provided ID.");
  }
}

std::uint32_t URLToGatherIDMap::RemoveURL(UText<UTF8> key) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = map_.find(key.StdString());
  if (found == map_.end()) {
    return 0;
  }
  // Copied first, because erasing the pair invalidates the iterator. nextID_ is not lowered, so
  // the freed number is not given to another URL.
  const std::uint32_t siteID = found->second;
  map_.erase(found);
  return Save() ? siteID : 0;
}

bool URLToGatherIDMap::ReserveIDsThrough(std::uint32_t siteID) {
  const std::lock_guard<std::mutex> hold(lock_);
  // With nextID_ at 10, a siteID of 9 changes nothing and 10 moves it to 11. The largest 32-bit
  // value is left out because adding one would wrap to 0, which stands for no ID.
  if (siteID < nextID_ || siteID == 0xFFFFFFFFu) {
    return true;
  }
  nextID_ = siteID + 1;
  return Save();
}

std::uint32_t URLToGatherIDMap::NextIDForTest() {
  const std::lock_guard<std::mutex> hold(lock_);
  return nextID_;
}
