#pragma once
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "Relay/Downloads/Settings/HashIndexOptions.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class Event;
namespace WindowsPlatform {
class FileReadingPath;
}

// The index of files already on the machine that an external indexer keeps in two XML files: one
// maps SHA-1 and SHA-256 digests to paths, the other the URLs files were fetched from. A download
// can then be satisfied by a local copy. Each lookup first compares the index file's last write
// time and re-reads a changed file whole; a vanished file empties its map (and the same file back
// with the same time leaves it empty until it changes).
//
// An index file is trusted only when it is a regular file, reached without following a link,
// owned by root or the relay's account and not writable by group or others: otherwise its map
// stays empty and one "critical" line "HashIndex: ignoring index file <path>: ..." is written per
// change of the file. A digest hit is checked against the file's content before it is answered;
// a URL hit is not, so its user checks the content by a digest afterwards.
//
// Ownership: borrows the options and the stop event, which outlive it. Threads: the download
// manager's round thread only; no lock.
class HashIndex {
 public:
  // Reads the two index paths once; nothing is read from disk yet.
  HashIndex(HashIndexOptions& options, const Event& stopEvent);

  // A file whose content has the digest (SHA-1 or SHA-256), or nothing. On a miss the indexer is
  // asked to run (TriggerIndexer) and the index is looked up once more. Reading a candidate file
  // lets the file layer's failures out; its caller treats them as a miss.
  std::optional<FileLocation> FindByHash(const OpenSSLHashValue& digest);
  // The path recorded for the URL or an equivalent one (URLTextLess), unchecked, or nothing.
  std::optional<FileLocation> FindByURL(UText<UTF8> url);

  // The entries of the maps as last loaded.
  std::size_t HashEntryCountForTest() const noexcept { return hashes_.size(); }
  std::size_t URLEntryCountForTest() const noexcept { return urls_.size(); }

  // The hint text of the critical line, after the path.
  static constexpr const char* kIgnoredHint =
      ": it is not a regular file owned by the relay's account or root, or others may write to it";

 private:
  struct URLLess {
    bool operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const noexcept;
  };
  using HashMap = std::map<std::string, FileLocation>;
  using URLMap = std::map<CopiedUString<UTF8>, FileLocation, URLLess>;

  // One index file: where it is, the last write time of the load the map holds, and the state of
  // the file last reported as ignored.
  struct IndexFile {
    FileLocation path;
    Time loadedTime = std::numeric_limits<Time>::min();
    std::string ignoredState;
  };

  // Opens the index file when it changed and may be trusted (true), or empties the map through
  // `clear` and answers false.
  template <class Clear>
  bool OpenIfChanged(IndexFile& file, WindowsPlatform::FileReadingPath& opened, Clear clear);
  void ReloadHashIndexIfChanged();
  void ReloadURLIndexIfChanged();
  std::optional<FileLocation> CheckedHashHit(const OpenSSLHashValue& digest) const;
  void TriggerIndexer();

  HashIndexOptions& options_;
  const Event& stopEvent_;
  IndexFile hashIndex_;
  IndexFile urlIndex_;
  HashMap hashes_;
  URLMap urls_;
};
