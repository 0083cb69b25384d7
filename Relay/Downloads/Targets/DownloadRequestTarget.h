#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// One download that a client, a child relay, the download manager or the parent speaks about, and
// the key of every download record (the download state, the queue, the cache look-ups, the
// DownloadRequest protocol, the mirror URLs, the log lines, where it stands between "{" and "}").
// Every target is of exactly one kind, checked when it is made:
//   URL request (the action's download list): an action ID; no index, URL, size or hash.
//   indexed: an action ID, an index (counted from 1) and a URL; hashes and size optional.
//   dynamic: an action ID, a URL, a size and at least one hash; no index.
// Threads: a plain value; copies copy every field.
class DownloadRequestTarget {
 public:
  // The URL request of an action.
  static DownloadRequestTarget URLRequest(std::uint32_t actionID);
  // An indexed download, its list holding the hash when one is given.
  static DownloadRequestTarget Indexed(std::uint32_t actionID, std::uint32_t index, UText<UTF8> url,
                                       const std::optional<OpenSSLHashValue>& hash = std::nullopt,
                                       std::optional<std::uint64_t> size = std::nullopt);
  // A dynamic download of one hash.
  static DownloadRequestTarget Dynamic(std::uint32_t actionID, const OpenSSLHashValue& hash,
                                       std::uint64_t size, UText<UTF8> url);

  // From the five parts as the text form gives them; NotADownloadRequestTarget when they fit no
  // kind.
  DownloadRequestTarget(std::optional<std::uint32_t> actionID, std::optional<std::uint32_t> index,
                        std::vector<OpenSSLHashValue> hashes, std::optional<std::uint64_t> size,
                        std::optional<CopiedUString<UTF8>> url);

  bool IsURLRequest() const noexcept;
  bool IsIndexed() const noexcept;
  bool IsDynamic() const noexcept;

  const std::optional<std::uint32_t>& ActionID() const noexcept { return actionID_; }
  const std::optional<std::uint32_t>& Index() const noexcept { return index_; }
  const std::vector<OpenSSLHashValue>& Hashes() const noexcept { return hashes_; }
  const std::optional<std::uint64_t>& Size() const noexcept { return size_; }
  const std::optional<CopiedUString<UTF8>>& URL() const noexcept { return url_; }

  // The key order: action ID, hashes, size, index, URL, the first difference deciding. A present
  // number before an absent one, numbers unsigned; hash lists element by element by digest bytes
  // (unsigned, a proper prefix first), a shorter list that runs out first; URLs by URLTextLess,
  // a present URL before an absent one.
  friend bool operator<(const DownloadRequestTarget& a, const DownloadRequestTarget& b) noexcept;

 private:
  DownloadRequestTarget() = default;

  std::optional<std::uint32_t> actionID_;
  std::optional<std::uint32_t> index_;
  std::vector<OpenSSLHashValue> hashes_;
  std::optional<std::uint64_t> size_;
  std::optional<CopiedUString<UTF8>> url_;
};

// The one-line text form: "aid={id},index={index}", then ",sha1={hex}" for the first sha1 hash
// of the list that has a digest (",sha1=null" without one), ",size={size},url={url}" with the URL
// percent-encoded but for letters, digits and "-._~", absent values as "null", then
// ",{algorithm}={hex}" for every other hash with a digest and an algorithm, in list order. Digests
// in lower-case hexadecimal.
CopiedUString<UTF8> FormatDownloadRequestTarget(const DownloadRequestTarget& target);

// Reads the text form back. Fields are positional (the names of the first, second, fourth and
// fifth are not looked at); "null" (lower case) is an absent value; hash field names may be any
// name the digest table knows, in any case, each algorithm once per text, and fields after the URL
// are more hashes. Every failure, of whatever kind, is NotADownloadRequestTarget.
DownloadRequestTarget ParseDownloadRequestTarget(UText<UTF8> text);

// The CRC by which notifications and the download state name a dynamic download: the complemented
// CRC-32 (ComplementedCRC32) of the digest's bytes.
std::uint32_t DownloadStateCRC(const OpenSSLHashValue& hash) noexcept;
