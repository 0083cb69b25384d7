/*
 * Keeps a text file that ties each parent relay's URL to the ComputerID first met there, most
 * recent first. The two lookups at the end take recordLock and load the file afresh through
 * Current, which also moves an older registry record into it; the entries are never cached between
 * calls. URLs are compared by ParentRecordKey, so different spellings of one address share an
 * entry. Changes are made to the loaded list and count only once Store has replaced the whole
 * file. An unreadable file yields no entries and is not written over.
 */
#include "Shared/Portable/Vantreel/Settings/ParentComputerIDRecord.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kApplication = "VYDRelay";
constexpr UText<UTF8> kModule = "HTTPRequester";
// The one-pair record of earlier versions.
constexpr UText<UTF8> kOldIDVariable = "ParentComputerID";
constexpr UText<UTF8> kOldURLVariable = "ParentComputerIDURL";
// Line numbers named in the line about a damaged file.
constexpr std::size_t kMostNamedLines = 10;

// Each line must begin with "#" so that ParseParentComputerIDList skips it when the file is read
// back.
constexpr std::string_view kFileComment =
    "# The ComputerID of each parent relay as this relay first met it at that URL, most recent\n"
    "# first. A parent at a URL listed here is accepted only with that ComputerID. To accept the\n"
    "# computer next met at a URL (its parent was replaced there), stop the relay, delete the\n"
    "# URL's line and start the relay again.\n";

// Orders every operation on the file in the process; also guards the state below.
std::mutex recordLock;
// The state root whose earlier record was taken over, and what was last said about the file
// (its state root, path and a digest of its bytes or of its failure). Guarded by recordLock.
std::string migratedRoot;
std::string saidState;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A trailing '\r' goes too, so a file saved with CRLF line ends parses the same.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool ParseRecordLine(std::string_view line, ParentComputerIDEntry& entry) {
  const std::size_t blank = line.find_first_of(" \t");
  if (blank == std::string_view::npos) {
    return false;
  }
  const std::string_view url = Trimmed(line.substr(blank));
  UInt64 computerID = 0;
  if (ParseDecimal(UText<UTF8>(line.data(), line.data() + blank), computerID) !=
          NumeralStatus::kValid ||
      !IsRecordableParentURL(url)) {
    return false;
  }
  entry = {computerID, std::string(url)};
  return true;
}

// A line once for each state (root, file, what was found): true when it is new.
bool IsNewState(const std::string& state) {
  // Only the last state is remembered, so a state that returns after a different one is said
  // again.
  if (state == saidState) {
    return false;
  }
  saidState = state;
  return true;
}

void SayCritical(const std::string& line) {
  if (FoundationLog::IsEnabled(kCriticalChannel)) {
    FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
  }
}

// What the file holds now. Called with the lock held.
struct LoadedRecords {
  // False when the file exists but cannot be read: nothing holds and nothing is written.
  bool readable = true;
  // Most recent first; empty when readable is false.
  std::vector<ParentComputerIDEntry> entries;
};

LoadedRecords Load() {
  const FileLocation location = ParentComputerIDFileLocation();
  const std::string path = location.Text().StdString();
  const std::string root = MachineStateRoot().Text().StdString();
  std::string bytes;
  try {
    WindowsPlatform::FileReadingPath file(location);
    // Checked before the buffer is sized, so an oversized file is never loaded.
    if (file.OpenedSize() > kMostFileBytes) {
      if (IsNewState(root + '\n' + path + "\nlarge " + std::to_string(file.OpenedSize()))) {
        SayCritical("Cannot read the parent record file " + path + ": it is larger than " +
                    std::to_string(kMostFileBytes) +
                    " bytes. No parent relay is accepted by its ComputerID until it can be read");
      }
      return {false, {}};
    }
    bytes.resize(file.OpenedSize());
    if (!bytes.empty()) {
      FileReader reader(file, 0, file.OpenedSize());
      reader.ReadExactly(bytes.data(), bytes.data() + bytes.size());
    }
  } catch (const FileNotFoundError&) {
    // A missing file or directory is an empty but readable record, so the first parent can still
    // be recorded. Other failures caught below give an unreadable one, which blocks recording.
    return {};
  } catch (const DirectoryNotFoundError&) {
    return {};
  } catch (const DebuggableException&) {
    const std::string reason = DescribeCurrentException().Text().StdString();
    if (IsNewState(root + '\n' + path + "\nfailed " + reason)) {
      SayCritical("Cannot read the parent record file " + path + ": " + reason +
                  ". No parent relay is accepted by its ComputerID until it can be read");
    }
    return {false, {}};
  }
  ParentComputerIDList list = ParseParentComputerIDList(bytes);
  if (list.unreadableLines.empty()) {
    // Forgets what was said once the file reads without a bad line, so that the same damage coming
    // back later is said again.
    saidState.clear();
  } else if (IsNewState(root + '\n' + path + '\n' +
                        std::to_string(std::hash<std::string>{}(bytes)))) {
    std::string numbers;
    for (std::size_t i = 0; i < list.unreadableLines.size() && i < kMostNamedLines; ++i) {
      numbers += (i == 0 ? "" : ", ") + std::to_string(list.unreadableLines[i]);
    }
    if (list.unreadableLines.size() > kMostNamedLines) {
      numbers += ", ...";
    }
    SayCritical("The parent record file " + path + " has lines that cannot be read (" + numbers +
                "): a parent relay at a URL they held is accepted on first use again");
  }
  return {true, std::move(list.entries)};
}

// Replaces the file with the entries; false when that failed (said on the critical channel).
bool Store(const std::vector<ParentComputerIDEntry>& entries) {
  const FileLocation location = ParentComputerIDFileLocation();
  try {
    // The directory may not exist yet when the first record is written.
    CreateDirectoryChain(GetParentFileLocation(location));
    const std::string text = FormatParentComputerIDList(entries);
    // The relay's own small record: not counted against any room.
    WriteRoom::Uncounted ownFile;
    FileReplacingDataSink sink(location, ownFile);
    sink.Begin();
    sink.Write(text.data(), text.data() + text.size());
    sink.End();
  } catch (const DebuggableException&) {
    SayCritical("Cannot write the parent record file " + location.Text().StdString() + ": " +
                DescribeCurrentException().Text().StdString());
    return false;
  }
  return true;
}

std::vector<ParentComputerIDEntry>::iterator Find(std::vector<ParentComputerIDEntry>& entries,
                                                  UText<UTF8> url) {
  const std::string key = ParentRecordKey(url.View());
  return std::find_if(entries.begin(), entries.end(), [&key](const ParentComputerIDEntry& entry) {
    return ParentRecordKey(entry.url) == key;
  });
}

// Changes ASCII letters only, whatever the locale; other bytes of a UTF-8 URL pass through.
char LowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool IsDefaultPort(std::string_view scheme, std::string_view port) noexcept {
  if (port.empty()) {
    return true;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Leading zeros do not change a port: "0443" becomes "443". One digit is kept, so "000" ends as
  // "0", which is no default.
  while (port.size() > 1 && port.front() == '0') {
    port.remove_prefix(1);
  }
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

// Puts the entry first; the oldest beyond kMostParents is forgotten, with a line.
void PutFirst(std::vector<ParentComputerIDEntry>& entries, ParentComputerIDEntry entry) {
  entries.insert(entries.begin(), std::move(entry));
  while (entries.size() > kMostParents) {
    const ParentComputerIDEntry& oldest = entries.back();
    // Said before pop_back, which ends the life of the entry that `oldest` refers to.
    SayCritical("The parent record file keeps " + std::to_string(kMostParents) +
                " parent relays: forgot ComputerID " + std::to_string(oldest.computerID) +
                " of the parent relay at " + oldest.url);
    entries.pop_back();
  }
}

CopiedUString<UTF8> ReadOldSetting(UText<UTF8> variable) {
  CopiedUString<UTF8> text;
  ReadConfigurationString(kClientSettings, kApplication, kModule, variable, text);
  return text;
}

// Deletes the whole key, which holds just this one setting. A key already gone counts as removed,
// so a removal that stopped halfway can be finished by a later call.
bool RemoveOldSetting(UText<UTF8> variable) {
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  BuildConfigurationLocation(kClientSettings, kApplication, kModule, variable, keyPath, valueName);
  const std::uint32_t error = RegistryDeleteKey(RegistryRoot::kLocalMachine, keyPath);
  return error == 0 || error == ENOENT;
}

// Takes the one-pair record of earlier versions into the file, once for each state root. Called
// with the lock held and the file readable.
void TakeOverOldRecord(LoadedRecords& records) {
  std::string root = MachineStateRoot().Text().StdString();
  if (root == migratedRoot) {
    return;
  }
  // The steps run in a fixed order: store the pair, delete the old settings, then mark the root as
  // done. A failure at any step leaves migratedRoot unset, and the next call tries again.
  const CopiedUString<UTF8> url = ReadOldSetting(kOldURLVariable);
  const CopiedUString<UTF8> idText = ReadOldSetting(kOldIDVariable);
  UInt64 computerID = 0;
  // A pair that is malformed, or whose URL the file already lists, is not taken over; the file's
  // entry wins. The old settings are deleted all the same.
  if (ParseDecimal(idText.Text(), computerID) == NumeralStatus::kValid &&
      IsRecordableParentURL(url.Text().View()) &&
      Find(records.entries, url.Text()) == records.entries.end()) {
    // Works on a copy, so the caller's records still match the file if Store fails.
    std::vector<ParentComputerIDEntry> entries = records.entries;
    PutFirst(entries, {computerID, ParentRecordKey(url.Text().View())});
    if (!Store(entries)) {
      return;
    }
    records.entries = std::move(entries);
  }
  // The old settings must go, or a URL's line deleted by an admin would be taken over again after
  // a restart. The URL goes first: an ID left alone is never taken over.
  if (RemoveOldSetting(kOldURLVariable) && RemoveOldSetting(kOldIDVariable)) {
    migratedRoot = std::move(root);
  }
}

// The file's records with the earlier record taken over. Called with the lock held.
LoadedRecords Current() {
  LoadedRecords records = Load();
  // An unreadable file must not reach the takeover, whose Store would replace it with the old pair
  // alone.
  if (records.readable) {
    TakeOverOldRecord(records);
  }
  return records;
}

}  // namespace

bool IsRecordableParentURL(std::string_view url) noexcept {
  // Blanks and control characters are refused because a record is one line split at its first
  // blank; a newline in a URL would start another record.
  return !url.empty() && url.size() <= kMostURLBytes &&
         std::none_of(url.begin(), url.end(), [](char c) {
           // Where char is signed, bytes from 0x80 up would be negative and fall under 0x20; the
           // cast lets them through as part of a UTF-8 URL.
           const auto byte = static_cast<unsigned char>(c);
           return byte <= 0x20 || byte == 0x7F;
         });
}

std::string ParentRecordKey(std::string_view url) {
  std::string key(url);
  const std::size_t schemeEnd = key.find("://");
  if (schemeEnd == std::string::npos) {
    return key;
  }
  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = std::min(key.find_first_of("/?#", authorityStart), key.size());
  const std::size_t at = key.find('@', authorityStart);
  // The host starts after the last "@" of the authority; an "@" in the path lies beyond
  // authorityEnd and does not count.
  const std::size_t hostStart = at < authorityEnd ? key.rfind('@', authorityEnd) + 1 : authorityStart;
  std::transform(key.begin(), key.begin() + schemeEnd, key.begin(), LowerAscii);
  std::transform(key.begin() + hostStart, key.begin() + authorityEnd, key.begin() + hostStart,
                 LowerAscii);
  // The port follows the last ":" of the host, unless that is inside an IPv6 literal; dropped
  // until what is left ends in no default port, so that a key is its own key.
  for (std::size_t hostEnd = authorityEnd;;) {
    const std::string_view host(key.data() + hostStart, hostEnd - hostStart);
    const std::size_t colon = host.rfind(':');
    const std::size_t bracket = host.rfind(']');
    if (colon == std::string_view::npos ||
        (bracket != std::string_view::npos && colon < bracket) ||
        !IsDefaultPort(std::string_view(key.data(), schemeEnd), host.substr(colon + 1))) {
      return key;
    }
    key.erase(hostStart + colon, host.size() - colon);
    hostEnd = hostStart + colon;
  }
}

ParentComputerIDList ParseParentComputerIDList(std::string_view text) {
  ParentComputerIDList list;
  std::uint32_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.empty() || line.front() == '#') {
      continue;
    }
    ParentComputerIDEntry entry;
    if (!ParseRecordLine(line, entry)) {
      list.unreadableLines.push_back(number);
      continue;
    }
    // The first entry for a URL wins, being the most recent; later duplicates and entries beyond
    // kMostParents are passed over without being listed as unreadable.
    if (list.entries.size() < kMostParents &&
        Find(list.entries, UText<UTF8>(entry.url)) == list.entries.end()) {
      list.entries.push_back(std::move(entry));
    }
  }
  return list;
}

// Writes the entries alone under the fixed heading, so an admin's own comments and unreadable
// lines do not outlast the next Store.
std::string FormatParentComputerIDList(const std::vector<ParentComputerIDEntry>& entries) {
  std::string text(kFileComment);
  for (const ParentComputerIDEntry& entry : entries) {
    text += std::to_string(entry.computerID);
    text += ' ';
    text += entry.url;
    text += '\n';
  }
  return text;
}

FileLocation ParentComputerIDFileLocation() {
  return MachineStateRoot().Child(FileName("registry")).Child(FileName("ParentComputerIDs.txt"));
}

// Gives nullopt both for a URL that is not listed and for a file that cannot be read. Even this
// lookup may write the file, through the takeover in Current.
std::optional<std::uint64_t> RecordedParentComputerID(UText<UTF8> url) {
  const std::lock_guard<std::mutex> hold(recordLock);
  LoadedRecords records = Current();
  const auto found = Find(records.entries, url);
  if (found == records.entries.end()) {
    return std::nullopt;
  }
  return found->computerID;
}

ParentComputerIDLookup RecordParentComputerIDOnFirstUse(UText<UTF8> url, std::uint64_t offered,
                                                        bool (*isCurrentParent)(UText<UTF8> url)) {
  // Held while isCurrentParent runs, so that callback must not call either lookup here: std::mutex
  // cannot be locked twice by one thread.
  const std::lock_guard<std::mutex> hold(recordLock);
  LoadedRecords records = Current();
  if (!records.readable) {
    return {};
  }
  std::vector<ParentComputerIDEntry>& entries = records.entries;
  const auto found = Find(entries, url);
  if (found != entries.end()) {
    // Copied out first, since the move and erase below leave `found` unusable. The recorded ID is
    // returned without being compared with `offered`.
    const std::uint64_t recorded = found->computerID;
    // An entry already in front needs no move, which spares rewriting the file on each repeated
    // use.
    if (found != entries.begin() && isCurrentParent(url)) {
      ParentComputerIDEntry entry = std::move(*found);
      // Erased before it is put back, so the list never grows past its limit and no other parent
      // is forgotten.
      entries.erase(found);
      PutFirst(entries, std::move(entry));
      Store(entries);
    }
    return {recorded, false};
  }
  if (!IsRecordableParentURL(url.View()) || !isCurrentParent(url)) {
    return {};
  }
  PutFirst(entries, {offered, ParentRecordKey(url.View())});
  // An ID counts as recorded only once it is in the file; after a failed store nothing would hold
  // the parent to it at the next lookup.
  if (!Store(entries)) {
    return {};
  }
  return {offered, true};
}
