/*
 * Orders, formats and parses the one-line replies that state whether a download is available. A
 * reply holds at most one hash, and one made from a target takes the first of its list.
 * ParseDownloadResponse runs ParseFields, which reads the fields by position, each from the end of
 * the value before it. It turns the field scanner's NextKeyOrValueException into
 * NotADownloadResponse, while other failures, such as those of the number parsers, leave as they
 * are.
 */
#include "Relay/Downloads/Targets/DownloadResponse.h"

#include <string>
#include <utility>

#include "Relay/Downloads/Targets/Errors.h"
#include "Relay/Downloads/Targets/TargetFields.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kNull = kNullFieldValue;

// A present hash comes before an absent one. Only the bytes are compared, so the algorithm does
// not affect the order.
int CompareHashes(const std::optional<OpenSSLHashValue>& a,
                  const std::optional<OpenSSLHashValue>& b) noexcept {
  if (a.has_value() != b.has_value()) {
    return a.has_value() ? -1 : 1;
  }
  if (!a.has_value()) {
    return 0;
  }
  if (TextLess(a->Bytes(), b->Bytes())) {
    return -1;
  }
  if (TextLess(b->Bytes(), a->Bytes())) {
    return 1;
  }
  return 0;
}

DownloadResponse ParseFields(UText<UTF8> line) {
  const UText<UTF8> actionIDText = NextFieldValue(line, line.begin());
  const std::optional<std::uint32_t> actionID =
      OptionalNumber<std::uint32_t>(actionIDText, ParseUInt32);
  const UText<UTF8> indexText = NextFieldValue(line, actionIDText.end());
  const std::optional<std::uint32_t> index = OptionalNumber<std::uint32_t>(indexText, ParseUInt32);
  // Name and value are both read from the same start. Here the name matters, as it chooses the
  // algorithm, whereas the names of the other fields are not looked at.
  const UText<UTF8> key = NextFieldKey(line, indexText.end());
  const UText<UTF8> hashText = NextFieldValue(line, indexText.end());
  std::optional<OpenSSLHashValue> hash;
  if (hashText != kNull) {
    // The field name "hash" stands for sha1, so "hash=" and "sha1=" before the same digest give
    // the same result.
    hash =
        HashValueFromHexAndName(hashText, key == UText<UTF8>("hash") ? UText<UTF8>("sha1") : key);
  }
  const UText<UTF8> statusText = NextFieldValue(line, hashText.end());
  DownloadResponseStatus status = kDownloadAvailable;
  if (statusText == UText<UTF8>("Available")) {
    status = kDownloadAvailable;
  } else if (statusText == UText<UTF8>("InProcess") || statusText == UText<UTF8>("NotAvailable")) {
    // "NotAvailable" is accepted but not kept apart: formatted again, such a reply says
    // "InProcess".
    status = kDownloadInProcess;
  } else {
    // The match is exact, letter case included, so "available" is refused.
    throw NotADownloadResponse(line);
  }
  // Both numbers (an indexed download), a hash (a dynamic one), or an action ID alone: the key of
  // a URL request, whose reply the relay's own plug-in writes so.
  if (!hash.has_value() && !actionID.has_value()) {
    throw NotADownloadResponse(line);
  }
  return DownloadResponse(hash, actionID, index, status);
}

}  // namespace

DownloadResponse::DownloadResponse(const DownloadRequestTarget& target,
                                   DownloadResponseStatus status)
    : actionID(target.ActionID()), index(target.Index()), status(status) {
  // Calling front on an empty list is undefined, and a URL request has no hashes, so its reply
  // keeps the hash absent.
  if (!target.Hashes().empty()) {
    hash = target.Hashes().front();
  }
}

DownloadResponse::DownloadResponse(std::optional<OpenSSLHashValue> hash,
                                   std::optional<std::uint32_t> actionID,
                                   std::optional<std::uint32_t> index,
                                   DownloadResponseStatus status)
    : hash(std::move(hash)), actionID(actionID), index(index), status(status) {}

bool operator<(const DownloadResponse& a, const DownloadResponse& b) noexcept {
  if (const int order = CompareHashes(a.hash, b.hash); order != 0) {
    return order < 0;
  }
  if (const int order = CompareOptional(a.actionID, b.actionID); order != 0) {
    return order < 0;
  }
  if (const int order = CompareOptional(a.index, b.index); order != 0) {
    return order < 0;
  }
  // Status decides last, so two replies for the same download with different statuses are distinct
  // in a sorted container.
  return a.status < b.status;
}

CopiedUString<UTF8> FormatDownloadResponse(const DownloadResponse& response) {
  std::string line = "aid=";
  AppendNumberOrNull(line, response.actionID);
  line += ",index=";
  AppendNumberOrNull(line, response.index);
  line += ',';
  // A hash without a digest or an algorithm is written as "hash=null", which reads back as an
  // absent hash.
  if (response.hash.has_value() && !response.hash->IsEmpty() &&
      response.hash->AlgorithmNID() != 0) {
    line += response.hash->AlgorithmName().View();
    line += '=';
    line += response.hash->ToHexStdString();
  } else {
    line += "hash=null";
  }
  line += ",status=";
  switch (response.status) {
    case kDownloadAvailable:
      line += "Available";
      break;
    case kDownloadInProcess:
      line += "InProcess";
      break;
    default:
      line += "Unknown";
      break;
  }
  return CopiedUString<UTF8>(UText<UTF8>(line));
}

DownloadResponse ParseDownloadResponse(UText<UTF8> line) {
  try {
    return ParseFields(line);
  } catch (const NextKeyOrValueException&) {
    // The failure carries the whole line, not just the field at which scanning stopped.
    throw NotADownloadResponse(line);
  }
}
