#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The ComputerID of each parent relay as this relay first met it at its URL (trust on first use:
// the first verified connection to a URL pins the ComputerID its certificate names, and only that
// computer is that URL's parent from then on). The URL is the parent's as the caller names it
// ("https://" and its authority), compared by its key (ParentRecordKey: scheme and host in any
// letter case, the scheme's default port spelled or not), so one parent is one line whichever
// spelling met it; a new record is written as its key, and a line written before in another
// spelling still holds for its URL. One record is kept per URL, so a switch
// to another parent and back finds the first one's ID again; the most recent kMostParents URLs are
// kept (a URL's record moves to the front when it is recorded or used as the parent again), and
// the oldest beyond them is forgotten with a critical line. A parent replaced at the same URL is
// refused until an administrator deletes that URL's line from the record file.
//
// The record file is "registry/ParentComputerIDs.txt" under the state root: UTF-8 lines, most
// recent first, each "{ComputerID in decimal} {URL}"; blank lines and lines that start with "#"
// are comments. It is written whole, durably (a new file in "registry/", fsynced, renamed over the
// old one, the folder fsynced), never holds more than kMostParents records and is read only up to
// kMostFileBytes. A line that cannot be read is skipped, and said on the critical channel of
// FoundationLog once for each state of the file, with the warning that a parent at the URL it
// held is trusted on first use again; the next write leaves it out. A file that cannot be read at
// all (one above kMostFileBytes included) is said the same way, and while it is so no URL has a
// record and none is recorded or written over: no parent is trusted by its ComputerID alone.
//
// The record of earlier versions, the client settings "_VYDRelay_HTTPRequester_ParentComputerID"
// and "_VYDRelay_HTTPRequester_ParentComputerIDURL" (one pair), is taken into the file at the first
// use of a state root and those settings are then removed, so a relay upgraded in place keeps its
// pinned parent. The file is written before the settings are removed: a crash between leaves the
// pair to be removed at the next start, never a lost record.
// Threads: any thread. One process-wide lock orders every reading and writing of the file, so two
// first uses at once record one ID and both are answered that one.

inline constexpr std::size_t kMostParents = 16;
inline constexpr std::size_t kMostFileBytes = 64 * 1024;
// A longer URL (or one holding a blank or a control byte) cannot be written as a line: it is
// never recorded.
inline constexpr std::size_t kMostURLBytes = 1024;

struct ParentComputerIDLookup {
  // The ID that holds for the URL; none when none is recorded and none could be.
  std::optional<std::uint64_t> computerID;
  // Whether this call recorded it.
  bool recordedNow = false;
};

// The ID recorded for the URL, none when there is none.
std::optional<std::uint64_t> RecordedParentComputerID(UText<UTF8> url);
// The ID recorded for the URL; without one, `offered` is recorded for it and answered, when
// `isCurrentParent` says the URL is still the relay's parent. It is asked under the lock, so a
// connection begun before a switch of parent never records the old parent after the switch. A
// failed write answers none: an ID that cannot be kept holds for nothing. A recorded URL that is
// the current parent but not the most recent record becomes it (written; a failure of that write
// changes no answer).
ParentComputerIDLookup RecordParentComputerIDOnFirstUse(UText<UTF8> url, std::uint64_t offered,
                                                        bool (*isCurrentParent)(UText<UTF8> url));

// The record file of the current state root.
FileLocation ParentComputerIDFileLocation();

// The file's text, parsed and formatted apart from the file (for its fuzz target and tests).
struct ParentComputerIDEntry {
  std::uint64_t computerID = 0;
  std::string url;
  bool operator==(const ParentComputerIDEntry&) const = default;
};
struct ParentComputerIDList {
  // Most recent first; at most kMostParents, one per URL (the first line of a URL counts).
  std::vector<ParentComputerIDEntry> entries;
  // The numbers (from 1) of the lines that are neither comments nor records.
  std::vector<std::uint32_t> unreadableLines;
};
// Never raises. A record line is a decimal ComputerID up to 18446744073709551615, blanks, and a URL
// that IsRecordableParentURL takes; blanks around it and a CR before the line end are allowed.
ParentComputerIDList ParseParentComputerIDList(std::string_view text);
// The file's text: a comment that says what the file is and how to clear a record, then one line
// per entry in order.
std::string FormatParentComputerIDList(const std::vector<ParentComputerIDEntry>& entries);
// Not empty, at most kMostURLBytes, and no byte up to 0x20 nor 0x7F.
bool IsRecordableParentURL(std::string_view url) noexcept;
// The key of a record's URL: the scheme and the host (user information left out of the host) in
// ASCII lower case, and the port dropped when it is empty or the scheme's default (a decimal 80 for
// "http", 443 for "https", leading zeros allowed); the rest as it stands. A text without "://" is
// its own key. "HTTPS://Relay.Example:443" and "https://relay.example" have one key;
// "https://relay.example:80" has another.
std::string ParentRecordKey(std::string_view url);
