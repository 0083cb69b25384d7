/*
 * Sorts a request path below the downloads URL into a digest download, an indexed download or an
 * action's download list. The parser walks the prefix and the request side by side, then needs
 * exactly two more segments: the first chooses between digest and action, the second names the
 * file. Whatever does not fit yields the default path instead of an exception, and the accessors
 * throw when asked for a part that the path lacks.
 */
#include "Relay/Downloads/Targets/DownloadMirrorPath.h"

#include <string>

#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

bool IsHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The digest of a path segment, when the algorithm's length and hexadecimal digits fit.
std::optional<OpenSSLHashValue> DigestOfSegment(UText<UTF8> segment, std::int32_t nid) {
  const std::size_t length = segment.Length();
  // Only SHA-1 and SHA-256 have a fixed length here; for another algorithm the general bounds
  // below decide.
  if (nid == kSHA1NID ? length != 40 : nid == kSHA256NID ? length != 64 : false) {
    return std::nullopt;
  }
  if (length == 0 || length % 2 != 0 || length > 2 * OpenSSLHashValue::kMaximumBytes) {
    return std::nullopt;
  }
  // Checked before decoding, so that HexDecode gets nothing but whole pairs of digits.
  for (const char c : segment.View()) {
    if (!IsHexDigit(c)) {
      return std::nullopt;
    }
  }
  const std::string bytes = HexDecode(segment);
  return OpenSSLHashValue(UText<UTF8>(bytes), nid);
}

std::optional<std::uint32_t> Number(UText<UTF8> text) noexcept {
  std::uint32_t value = 0;
  if (TryParseUInt32(text, value) != NumeralStatus::kValid) {
    return std::nullopt;
  }
  return value;
}

DownloadMirrorPath ParsePath(UText<UTF8> requestPath, UText<UTF8> downloadsURLPath) {
  const DownloadMirrorPath none;
  URLPathComponentIterator request = URLPathComponentIterator::FromFirst(requestPath);
  // Compares whole segments, so a prefix "/dl" does not match a request for "/dlx".
  for (URLPathComponentIterator prefix = URLPathComponentIterator::FromFirst(downloadsURLPath);
       !prefix.IsAtEnd(); prefix.Next(), request.Next()) {
    if (request.IsAtEnd() || request.Current().Segment() != prefix.Current().Segment()) {
      return none;
    }
  }
  // One empty segment after the prefix is passed over, as a doubled slash gives; a second one
  // would be taken as the first name.
  if (!request.IsAtEnd() && request.Current().Segment().IsEmpty()) {
    request.Next();
  }
  if (request.IsAtEnd()) {
    return none;
  }
  const UText<UTF8> first = request.Current().Segment();
  request.Next();
  if (request.IsAtEnd()) {
    return none;
  }
  const UText<UTF8> second = request.Current().Segment();
  request.Next();
  // The second segment names the file: nothing lies below it, not even the empty segment of a "/"
  // after it (a folder), as below a static file.
  if (!request.IsAtEnd()) {
    return none;
  }
  // Once the first segment names an algorithm, a bad digest ends the parse; it is not tried as an
  // action.
  if (const std::int32_t nid = DigestNIDFromName(first); nid != 0) {
    std::optional<OpenSSLHashValue> hash = DigestOfSegment(second, nid);
    if (!hash.has_value()) {
      return none;
    }
    return DownloadMirrorPath(DownloadMirrorPathKind::kDigestDownload, std::nullopt, std::nullopt,
                              hash);
  }
  const std::optional<std::uint32_t> actionID = Number(first);
  if (!actionID.has_value() || *actionID == 0) {
    return none;
  }
  if (const std::optional<std::uint32_t> index = Number(second)) {
    return DownloadMirrorPath(DownloadMirrorPathKind::kIndexedDownload, actionID, index,
                              std::nullopt);
  }
  const std::string_view text = second.View();
  if (text.starts_with("dl_")) {
    const std::string_view rest = text.substr(3);
    // For "dl_12_x" the part before the underscore is "12". Without an underscore the whole rest
    // is taken.
    const std::optional<std::uint32_t> listed = Number(UText<UTF8>(rest.substr(0, rest.find('_'))));
    // The number has to repeat the action of the first segment. A rest that is no number is empty
    // and so never equal.
    if (listed == actionID) {
      return DownloadMirrorPath(DownloadMirrorPathKind::kActionDownloadList, actionID, std::nullopt,
                                std::nullopt);
    }
  }
  return none;
}

}  // namespace

std::uint32_t DownloadMirrorPath::ActionID() const {
  if (!actionID_.has_value()) {
    throw NoSuchDownloadURLComponent();
  }
  return *actionID_;
}

// Set only for an indexed download; an action's list has an action but no index.
std::uint32_t DownloadMirrorPath::Index() const {
  if (!index_.has_value()) {
    throw NoSuchDownloadURLComponent();
  }
  return *index_;
}

const OpenSSLHashValue& DownloadMirrorPath::Hash() const {
  if (!hash_.has_value()) {
    throw NoSuchDownloadURLComponent();
  }
  return *hash_;
}

DownloadMirrorPath ParseDownloadMirrorPath(UText<UTF8> requestPath,
                                           UText<UTF8> downloadsURLPath) noexcept {
  try {
    return ParsePath(requestPath, downloadsURLPath);
  } catch (const std::exception&) {
    // Only memory can run out here; a path that cannot be read is no download path.
    return DownloadMirrorPath();
  }
}
