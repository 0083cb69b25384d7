/*
 * Builds, orders, formats and parses download targets. The named makers set the fields of their
 * own kind, while the public constructor takes any combination and refuses one that fits no kind;
 * parsing ends in that constructor, so text cannot yield a target without a kind. ReadTargetParts
 * walks the text from left to right, each field starting where the value before it ended, and
 * Reading turns the failures on the way into one exception type with a reason. The formatter keeps
 * the third field for sha1 and puts other hashes after the URL, where the parser looks for them.
 */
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

// Only digest bytes are compared, so equal bytes under two algorithms tie. A list of one hash
// comes before a list that starts with the same hash and holds a second.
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
  // URLTextLess answers only yes or no, so the swapped call is needed to tell greater from equal.
  return URLTextLess(b->Text(), a->Text()) ? 1 : 0;
}

// Writes its own leading comma, so some field must already stand in the text.
void AppendHash(std::string& out, const OpenSSLHashValue& hash) {
  out += ',';
  out += hash.AlgorithmName().View();
  out += '=';
  out += hash.ToHexStdString();
}

// A hash lacking either part cannot be written as a field that reads back: ReadHashField refuses
// an empty digest and a name without an algorithm.
bool HasDigestAndAlgorithm(const OpenSSLHashValue& hash) noexcept {
  return !hash.IsEmpty() && hash.AlgorithmNID() != 0;
}

// What the parts of a target miss when they fit no kind.
constexpr UText<UTF8> kNoKind =
    "its fields fit no kind of target (a URL request has an action ID alone; an indexed download "
    "an action ID, an index and a URL; a dynamic download an action ID, a digest, a size and a "
    "URL, without index)";

// Runs `read`; any failure of it but NotADownloadRequestTarget becomes one with the reason.
template <class Read>
auto Reading(UText<UTF8> reason, Read&& read) {
  try {
    return read();
  } catch (const NotADownloadRequestTarget&) {
    // Passing this type on unchanged keeps the most exact reason when calls are nested. A bad
    // digest still says "a digest is not hexadecimal" after crossing the outer Reading in
    // ParseDownloadRequestTarget.
    throw;
  } catch (const std::exception&) {
    throw NotADownloadRequestTarget(reason);
  }
}

// The value of the field after `start`.
UText<UTF8> FieldValue(UText<UTF8> text, const char* start) {
  return Reading("it has fewer than five fields, or a field without \"=\"",
                 [&] { return NextFieldValue(text, start); });
}

// The parts of a target text as the scanners read them.
struct TargetParts {
  std::optional<std::uint32_t> actionID;
  std::optional<std::uint32_t> index;
  std::vector<OpenSSLHashValue> hashes;
  std::optional<std::uint64_t> size;
  std::optional<CopiedUString<UTF8>> url;
  // The algorithms met so far in this text, by number and not by name, so that two spellings of
  // one algorithm count as a repeat.
  std::set<std::int32_t> algorithms;

  // One hash field after `start`; answers the end of its value.
  const char* ReadHashField(UText<UTF8> text, const char* start) {
    const UText<UTF8> key =
        Reading("a hash field has no \"=\"", [&] { return NextFieldKey(text, start); });
    const UText<UTF8> value = FieldValue(text, start);
    // A null value leaves before the algorithm is looked up or recorded. "sha1=null" in the third
    // field therefore does not count as a use of sha1.
    if (value == kNull) {
      return value.end();
    }
    const std::int32_t nid = DigestNIDFromName(key);
    if (nid == 0) {
      throw NotADownloadRequestTarget("a hash field names no digest algorithm");
    }
    if (!algorithms.insert(nid).second) {
      throw NotADownloadRequestTarget(DownloadRequestTargetHashAlgorithmsNotUnique().Message());
    }
    OpenSSLHashValue hash =
        Reading("a digest is not hexadecimal", [&] { return HashValueFromHex(value, nid); });
    // A digest that reads as none (empty, or longer than any digest) is no digest.
    if (hash.IsEmpty()) {
      throw NotADownloadRequestTarget("a digest is empty or longer than any");
    }
    hashes.push_back(std::move(hash));
    return value.end();
  }
};

// The values are views into the given text, and the end of each is the start of the next search,
// so the reads must keep this order. "aid=7,index=2,sha1=null,size=null,url=a" gives action 7,
// index 2, no hash, no size and the URL "a".
TargetParts ReadTargetParts(UText<UTF8> text) {
  TargetParts parts;
  const UText<UTF8> actionID = FieldValue(text, text.begin());
  parts.actionID = Reading("its action ID is not a whole number below 2^32, nor null",
                           [&] { return OptionalNumber<std::uint32_t>(actionID, ParseUInt32); });
  const UText<UTF8> index = FieldValue(text, actionID.end());
  parts.index = Reading("its index is not a whole number below 2^32, nor null",
                        [&] { return OptionalNumber<std::uint32_t>(index, ParseUInt32); });
  const char* end = parts.ReadHashField(text, index.end());
  const UText<UTF8> size = FieldValue(text, end);
  parts.size = Reading("its size is not a whole number below 2^64, nor null",
                       [&] { return OptionalNumber<std::uint64_t>(size, ParseUInt64); });
  const UText<UTF8> url = FieldValue(text, size.end());
  // The null mark is tested on the text before decoding. An encoded spelling such as "%6Eull"
  // passes here and is caught by the second test, after decoding.
  if (url != kNull) {
    parts.url = Reading("its URL is not percent-encoded", [&] { return URLDecodeText(url); });
    // Written out, a URL that reads "null" would read back as none.
    if (parts.url->Text() == kNull) {
      throw NotADownloadRequestTarget("its URL reads \"null\" once decoded");
    }
  }
  end = url.end();
  // With exactly five fields the URL ends where the text ends and the loop does not run. Otherwise
  // each pass moves to the end of the hash value it read.
  while (end != text.end()) {
    end = parts.ReadHashField(text, end);
  }
  return parts;
}

}  // namespace

// The private default constructor makes no check of the kind; an action ID with all else left
// empty is already a URL request.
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

// The size is a plain number here, not an optional one as in Indexed, because a target with
// neither index nor size but with a URL fits no kind.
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
  // The tests read the members, so they run after the arguments have been moved in. Action 7 with
  // index 2 but no URL fits none of the three and raises.
  if (!IsURLRequest() && !IsIndexed() && !IsDynamic()) {
    throw NotADownloadRequestTarget(kNoKind);
  }
}

// The kinds exclude one another: this one must lack the URL that both others need, and a dynamic
// download must lack the index that an indexed one needs.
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

// The order stays 0 while fields tie, and the first difference skips the rest. For two targets of
// action 7, one without hashes and one with a hash, the first is less whatever their sizes are.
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
  // The list's size stands for "no sha1 found". It is tested before being used as a position, and
  // in the last loop no position equals it.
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
    // Escaping keeps commas and equals signs of the URL from being read as field separators: "a,b"
    // is written as "a%2Cb".
    out += URLEncodeText(target.URL()->Text(), URLUnreservedChars()).Text().View();
  } else {
    out += kNull.View();
  }
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // Leaving out the hash already considered for the third field avoids writing it twice, which
    // the parser would refuse as a repeated algorithm.
    if (i != sha1 && HasDigestAndAlgorithm(hashes[i])) {
      AppendHash(out, hashes[i]);
    }
  }
  return CopiedUString<UTF8>(UText<UTF8>(out));
}

DownloadRequestTarget ParseDownloadRequestTarget(UText<UTF8> text) {
  // This outer call covers what the inner ones do not, while the constructor's own reason for
  // parts that fit no kind passes through it unchanged.
  return Reading("it does not read", [&] {
    TargetParts parts = ReadTargetParts(text);
    return DownloadRequestTarget(parts.actionID, parts.index, std::move(parts.hashes), parts.size,
                                 std::move(parts.url));
  });
}

std::uint32_t DownloadStateCRC(const OpenSSLHashValue& hash) noexcept {
  // Only the digest's bytes go in, so the algorithm has no influence on the number.
  return ComplementedCRC32(hash.Bytes());
}
