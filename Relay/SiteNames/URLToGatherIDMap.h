#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class DataReader;
class SiteIDLimit;

// Site URL key to site ID, in byte order of the key (a proper prefix first).
using SiteIDMap = std::map<std::string, std::uint32_t>;

// The site IDs of the relay: one small number per site URL, handed out in order from NextID (which
// starts at 1), never 0 and never reused while the map lives, and kept in "qzemapfile.xml" in the
// folder given (the gather inbox) so that a site keeps its ID across restarts. Folder names, the
// gather state's records and the status pages use the IDs.
//
// Keys: a URL's scheme, "://", its authority and its path as URLInfo parses them, without change of
// case (query and fragment dropped). Only http and https URLs (scheme in any case) with an
// authority and a non-empty path have a key; any other URL has no ID.
//
// File "qzemapfile.xml": <?xml version="1.0"?>, then the root "URLtoID" with the attribute "NextID",
// then one "UrlToIdPair" per key in key order with the attribute "ID" and the key as text, one TAB
// deep; lines end in CR LF, the last has none. It is replaced whole (FileReplacingDataSink), so a
// failed write leaves the previous file as it was and nothing beside it.
// Loading (once, at construction): the XML file; when it is missing or malformed, the older binary
// "qzemapfile" beside it (ReadLegacySiteMap), which is converted into the XML file and deleted;
// when that is missing too, an empty map with NextID 1, written at once. Nothing is logged.
//
// Ownership: owns the map and its own lock; borrows the limit, which outlives it. Threads: any
// thread; every operation takes the lock for its whole duration (a save included) and calls
// nothing outside it but the limit.
class URLToGatherIDMap {
 public:
  // `limit` is the most URLs that may hold an ID, asked at each new URL.
  URLToGatherIDMap(const FileLocation& inboxFolder, SiteIDLimit& limit);
  URLToGatherIDMap(const URLToGatherIDMap&) = delete;
  URLToGatherIDMap& operator=(const URLToGatherIDMap&) = delete;

  // The ID of the URL's key; 0 when the URL has no key or the key is not mapped.
  std::uint32_t GetSiteID(UText<UTF8> url);
  // The ID of the URL's key; a key not mapped yet receives NextID, NextID moves on and the file is
  // saved. 0 when the URL has no key, when the map already holds as many keys as the limit allows,
  // or when the save fails (the new pair then stays in memory for the next save).
  std::uint32_t GetOrCreateSiteID(UText<UTF8> url);
  // A copy of every pair.
  SiteIDMap Snapshot();
  // The first key in key order whose ID it is; NoSuchGatherSiteID when there is none.
  CopiedUString<UTF8> GetURL(std::uint32_t siteID);
  // As GetURL, but "No URL for provided ID." when there is none.
  CopiedUString<UTF8> GetURLText(std::uint32_t siteID);
  // Removes the key exactly as given (not normalised) and saves; the ID it had, or 0 when it was
  // not mapped or the save failed.
  std::uint32_t RemoveURL(UText<UTF8> key);
  // Moves NextID past `siteID` when it is not already, and saves: IDs that other records still
  // use are then never handed out again. False when the save failed.
  bool ReserveIDsThrough(std::uint32_t siteID);

  std::uint32_t NextIDForTest();

 private:
  void Load();
  bool Save();

  std::mutex lock_;
  SiteIDMap map_;
  std::uint32_t nextID_ = 1;
  FileLocation file_;
  FileLocation legacyFile_;
  SiteIDLimit& limit_;
};

// The key of a site URL as described above; empty when the URL has none.
std::string SiteURLKey(UText<UTF8> url);

// The readers of the two map files, for the loader and for tests of hostile input.
// The XML document: NextID from the root's first attribute, then of each child element the first
// attribute as the ID and the text as the URL; a URL without a key is skipped. MalformedMapFile for
// a document that does not parse completely, a root or pair without attribute, or a URL seen twice;
// NotANumeral or NumeralTooLarge for a bad number. `pairs` is filled as far as it was read.
std::uint32_t ReadSiteMapDocument(UText<UTF8> document, SiteIDMap& pairs);
// The binary records: a 4-byte little-endian length L (8 + the URL's length), a 4-byte ID, the URL
// bytes; a record with L = 8, or the end of the data, ends the list. MalformedMapFile for L below 8
// or above 1024 or a URL seen twice; NoMoreData for a truncated record. `largestID` keeps the
// largest ID read, also when a failure ends the reading.
void ReadLegacySiteMap(DataReader& reader, SiteIDMap& pairs, std::uint32_t& largestID);
