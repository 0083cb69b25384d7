#include "Relay/Downloads/Targets/DownloadRequestTarget.h"

#include <exception>
#include <set>
#include <string>
#include <utility>

#include "Relay/Downloads/Targets/Errors.h"
#include "Relay/Downloads/Targets/TargetFields.h"
#include "Shared/Portable/Vantreel/Data/ChecksumReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kNull = kNullFieldValue;

int CompareHashes(const std::vector<OpenSSLHashValue>& a,
                  const std::vector<OpenSSLHashValue>& b) noexcept {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (TextLess(a[i].Bytes(), b[i].Bytes())) {
      return -1;
    }
    if (TextLess(b[i].Bytes(), a[i].Bytes())) {
      return 1;
    }
  }
  if (a.size() != b.size()) {
    return a.size() < b.size() ? -1 : 1;
  }
  return 0;
}

int CompareURLs(const std::optional<CopiedUString<UTF8>>& a,
                const std::optional<CopiedUString<UTF8>>& b) noexcept {
  if (a.has_value() != b.has_value()) {
    return a.has_value() ? -1 : 1;
  }
  if (!a.has_value()) {
    return 0;
  }
  if (URLTextLess(a->Text(), b->Text())) {
    return -1;
  }
  return URLTextLess(b->Text(), a->Text()) ? 1 : 0;
}

void AppendHash(std::string& out, const OpenSSLHashValue& hash) {
  out += ',';
  out += hash.AlgorithmName().View();
  out += '=';
  out += hash.ToHexStdString();
}

bool HasDigestAndAlgorithm(const OpenSSLHashValue& hash) noexcept {
  return !hash.IsEmpty() && hash.AlgorithmNID() != 0;
}

// The parts of a target text as the scanners read them.
struct TargetParts {
  std::optional<std::uint32_t> actionID;
  std::optional<std::uint32_t> index;
  std::vector<OpenSSLHashValue> hashes;
  std::optional<std::uint64_t> size;
  std::optional<CopiedUString<UTF8>> url;
  std::set<std::int32_t> algorithms;

  // One hash field after `start`; answers the end of its value.
  const char* ReadHashField(UText<UTF8> text, const char* start) {
    const UText<UTF8> key = NextFieldKey(text, start);
    const UText<UTF8> value = NextFieldValue(text, start);
    if (value == kNull) {
      return value.end();
    }
    const std::int32_t nid = DigestNIDFromName(key);
    if (nid != 0 && !algorithms.insert(nid).second) {
      throw DownloadRequestTargetHashAlgorithmsNotUnique();
    }
    if (nid == 0) {
      throw InvalidHashAlgorithmName(key);
    }
    // A digest that reads as none (empty, or longer than any digest) is no digest.
    OpenSSLHashValue hash = HashValueFromHex(value, nid);
    if (hash.IsEmpty()) {
      throw NotADownloadRequestTarget();
    }
    hashes.push_back(std::move(hash));
    return value.end();
  }
};

TargetParts ReadTargetParts(UText<UTF8> text) {
  TargetParts parts;
  const UText<UTF8> actionID = NextFieldValue(text, text.begin());
  parts.actionID = OptionalNumber<std::uint32_t>(actionID, ParseUInt32);
  const UText<UTF8> index = NextFieldValue(text, actionID.end());
  parts.index = OptionalNumber<std::uint32_t>(index, ParseUInt32);
  const char* end = parts.ReadHashField(text, index.end());
  const UText<UTF8> size = NextFieldValue(text, end);
  parts.size = OptionalNumber<std::uint64_t>(size, ParseUInt64);
  const UText<UTF8> url = NextFieldValue(text, size.end());
  if (url != kNull) {
    parts.url = URLDecodeText(url);
    // Written out, a URL that reads "null" would read back as none.
    if (parts.url->Text() == kNull) {
      throw NotADownloadRequestTarget();
    }
  }
  end = url.end();
  while (end != text.end()) {
    end = parts.ReadHashField(text, end);
  }
  return parts;
}

}  // namespace

DownloadRequestTarget DownloadRequestTarget::URLRequest(std::uint32_t actionID) {
  DownloadRequestTarget target;
  target.actionID_ = actionID;
  return target;
}

DownloadRequestTarget DownloadRequestTarget::Indexed(std::uint32_t actionID, std::uint32_t index,
                                                     UText<UTF8> url,
                                                     const std::optional<OpenSSLHashValue>& hash,
                                                     std::optional<std::uint64_t> size) {
  DownloadRequestTarget target;
  target.actionID_ = actionID;
  target.index_ = index;
  target.url_ = CopiedUString<UTF8>(url);
  if (hash.has_value()) {
    target.hashes_.push_back(*hash);
  }
  target.size_ = size;
  return target;
}

DownloadRequestTarget DownloadRequestTarget::Dynamic(std::uint32_t actionID,
                                                     const OpenSSLHashValue& hash,
                                                     std::uint64_t size, UText<UTF8> url) {
  DownloadRequestTarget target;
  target.actionID_ = actionID;
  target.hashes_.push_back(hash);
  target.size_ = size;
  target.url_ = CopiedUString<UTF8>(url);
  return target;
}

DownloadRequestTarget::DownloadRequestTarget(std::optional<std::uint32_t> actionID,
                                             std::optional<std::uint32_t> index,
                                             std::vector<OpenSSLHashValue> hashes,
                                             std::optional<std::uint64_t> size,
                                             std::optional<CopiedUString<UTF8>> url)
    : actionID_(actionID),
      index_(index),
      hashes_(std::move(hashes)),
      size_(size),
      url_(std::move(url)) {
  if (!IsURLRequest() && !IsIndexed() && !IsDynamic()) {
    throw NotADownloadRequestTarget();
  }
}

bool DownloadRequestTarget::IsURLRequest() const noexcept {
  return actionID_.has_value() && !index_.has_value() && !url_.has_value() && !size_.has_value() &&
         hashes_.empty();
}

bool DownloadRequestTarget::IsIndexed() const noexcept {
  return actionID_.has_value() && index_.has_value() && url_.has_value();
}

bool DownloadRequestTarget::IsDynamic() const noexcept {
  return actionID_.has_value() && url_.has_value() && size_.has_value() && !hashes_.empty() &&
         !index_.has_value();
}

bool operator<(const DownloadRequestTarget& a, const DownloadRequestTarget& b) noexcept {
  int order = CompareOptional(a.actionID_, b.actionID_);
  if (order == 0) {
    order = CompareHashes(a.hashes_, b.hashes_);
  }
  if (order == 0) {
    order = CompareOptional(a.size_, b.size_);
  }
  if (order == 0) {
    order = CompareOptional(a.index_, b.index_);
  }
  if (order == 0) {
    order = CompareURLs(a.url_, b.url_);
  }
  return order < 0;
}

CopiedUString<UTF8> FormatDownloadRequestTarget(const DownloadRequestTarget& target) {
  std::string out = "aid=";
  AppendNumberOrNull(out, target.ActionID());
  out += ",index=";
  AppendNumberOrNull(out, target.Index());
  const std::vector<OpenSSLHashValue>& hashes = target.Hashes();
  std::size_t sha1 = hashes.size();
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i].AlgorithmNID() == kSHA1NID) {
      sha1 = i;
      break;
    }
  }
  if (sha1 < hashes.size() && !hashes[sha1].IsEmpty()) {
    AppendHash(out, hashes[sha1]);
  } else {
    out += ",sha1=null";
  }
  out += ",size=";
  AppendNumberOrNull(out, target.Size());
  out += ",url=";
  if (target.URL().has_value()) {
    out += URLEncodeText(target.URL()->Text(), URLUnreservedChars()).Text().View();
  } else {
    out += kNull.View();
  }
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i != sha1 && HasDigestAndAlgorithm(hashes[i])) {
      AppendHash(out, hashes[i]);
    }
  }
  return CopiedUString<UTF8>(UText<UTF8>(out));
}

DownloadRequestTarget ParseDownloadRequestTarget(UText<UTF8> text) {
  try {
    TargetParts parts = ReadTargetParts(text);
    return DownloadRequestTarget(parts.actionID, parts.index, std::move(parts.hashes), parts.size,
                                 std::move(parts.url));
  } catch (const std::exception&) {
    // Whatever the text broke, the caller learns only that it is no target.
    throw NotADownloadRequestTarget();
  }
}

std::uint32_t DownloadStateCRC(const OpenSSLHashValue& hash) noexcept {
  return ComplementedCRC32(hash.Bytes());
}
