#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/Uint64Maker.h"
#include "Shared/Portable/Vantreel/FileLists/BoundedText.h"
#include "Shared/Portable/Vantreel/FileLists/BoundedTextFiller.h"
#include "Shared/Portable/Vantreel/FileLists/FileListEntryReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/ICUConverter.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"
#include "Shared/Portable/Vantreel/Values/ManyVersionMaker.h"

// Turns the header block of one file-list entry into a FileListEntry for its receiver. Each block
// is one message (header fields with lower-cased names; lines after a blank line are ignored):
// - "url", "utf8url", "name", "utf8name", "modified", "haurlname" (the bytes, cut at 256), "type"
//   (cut at 32); "size", "agent-size" (decimal, blanks skipped; any other byte leaves the number);
//   "sha1" (or "hash") and "agent-sha1" (hexadecimal, InvalidHexDigit); "agent-transform" and
//   "encrypted-data" (Base64, cut at 256 decoded bytes); "creation-versions" and
//   "modification-versions" (many-version text); "hashinfo" and "agent-hashinfo" (AddHashInfo at
//   the end of the field: BadHashInfo). Other names are ignored.
// - At the end of the block the entry is built: without modification versions it takes the
//   creation versions; the URL is "utf8url", or "url" percent-decoded, converted from the
//   content-file character set (FileListCharacterSet.h, as installed when the maker first
//   converts) and re-encoded path segment by segment; the name text is "utf8name" percent-decoded,
//   or "name" percent-decoded and converted the same way; a "sha1" digest is added unless a
//   "hashinfo" gave one; "modified" is parsed by the time-text parser (its failures pass
//   through); the name is split (FileListEntry::SetName: IllegalListedFileName,
//   IllegalListedFileNameReserved); "agent-transform", when present, gives the transform
//   (InvalidSTDFileTransform), the agent size and digests and drops "encrypted-data", which is kept
//   otherwise.
// - A block that cannot make an entry is dropped with one critical log line "File list entry
//   dropped: <reason>: <the name text>" and the list goes on: no URL, a URL or name that is not in
//   the content-file character set or cannot be re-encoded, no "type", "name" or "modified", or a
//   name that gives no file name (it ends in "/").
// Any raised failure ends the reading of the whole list.
// Ownership: borrows the receiver, which must outlive the maker; not copyable (its stages point at
// its fields). Threads: one at a time.
class FileListEntryMaker : public MessageReceiver {
 public:
  static constexpr std::size_t kFieldBytes = 256;
  static constexpr std::size_t kTypeBytes = 32;

  FileListEntryMaker() noexcept { lines_.SetReceiver(*this); }
  FileListEntryMaker(const FileListEntryMaker&) = delete;
  FileListEntryMaker& operator=(const FileListEntryMaker&) = delete;

  // Binds the receiver and returns the line receiver into which entry blocks are fed, each one a
  // stream of its own (Begin, lines, End).
  LineReceiver& SetReceiver(FileListEntryReceiver& target) noexcept {
    target_ = &target;
    return lines_;
  }

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t total) override;

 private:
  // Percent-decoded bytes in the content-file character set to UTF-8; false when they are not text
  // of that set.
  bool DecodeContentText(UText<UTF8> encoded, AutoUString<UTF8>& text);
  // "url" to the URL; false when it cannot be converted or re-encoded.
  bool ConvertURL(AutoUString<UTF8>& url);
  void Drop(const char* reason) const;

  FileListEntryReceiver* target_ = nullptr;
  BoundedText<kFieldBytes> url_;
  BoundedText<kFieldBytes> utf8URL_;
  BoundedText<kFieldBytes> name_;
  BoundedText<kFieldBytes> utf8Name_;
  BoundedText<kTypeBytes> type_;
  BoundedText<kFieldBytes> modified_;
  BoundedText<kFieldBytes> sha1_;
  BoundedText<kFieldBytes> haURLName_;
  BoundedText<kFieldBytes> agentSHA1_;
  BoundedText<kFieldBytes> agentTransform_;
  BoundedText<kFieldBytes> encryptedData_;
  std::uint64_t size_ = 0;
  std::uint64_t agentSize_ = 0;
  ManyVersion creationVersions_;
  ManyVersion modificationVersions_;
  std::string hashInfo_;
  std::string agentHashInfo_;
  std::vector<OpenSSLHashValue> digests_;
  std::vector<OpenSSLHashValue> agentDigests_;

  DataFilter copy_;
  HexDecoder hex_;
  Base64Decoder base64_;
  BoundedTextFiller filler_;
  Uint64Maker number_;
  ManyVersionMaker versions_;
  StringReceiver hashInfoReceiver_;
  std::optional<ICUConverter> contentCharset_;  // opened at the first conversion
  MessageMaker lines_;
};
