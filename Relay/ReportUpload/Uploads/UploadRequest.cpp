/*
 * Turns the query of a chunk upload into an UploadRequest and holds the checks that need the whole
 * request. Parsing applies the pairs in query order, so a later range overrides an earlier one,
 * and only afterwards compares start with end and makes the end exclusive. ParseUploadRequest does
 * not call Validate, so a missing digest, a total of 0 or a chunk beyond the total passes until
 * the caller runs it.
 */
#include "Relay/ReportUpload/Uploads/UploadRequest.h"

#include <limits>
#include <string_view>

#include "Relay/ReportUpload/Uploads/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// The text before the first comma and the text after it; false without a comma.
bool SplitAtComma(UText<UTF8> text, UText<UTF8>& before, UText<UTF8>& after) {
  const std::string_view view = text.View();
  const std::size_t comma = view.find(',');
  if (comma == std::string_view::npos) {
    return false;
  }
  before = UText<UTF8>(view.substr(0, comma));
  after = UText<UTF8>(view.substr(comma + 1));
  return true;
}

}  // namespace

UploadRequest ParseUploadRequest(UText<UTF8> query) {
  UploadRequest request;
  std::uint64_t end = 0;
  for (const URLQueryPair& pair : ParseURLQuery(query)) {
    const UText<UTF8> name = pair.first.Text();
    const UText<UTF8> value = pair.second.Text();
    if (TextEqualsIgnoringCase(name, "wwwname")) {
      request.targetName = FileName(value);
    } else if (TextEqualsIgnoringCase(name, "sha1")) {
      // A SHA-256 digest with bytes wins in either order: it is kept here when "sha1" follows, and
      // replaces the SHA-1 when it comes second.
      if (request.digest.IsEmpty() || request.digest.AlgorithmNID() == 0) {
        request.digest = HashValueFromHex(value, kSHA1NID);
      }
    } else if (TextEqualsIgnoringCase(name, "sha256")) {
      request.digest = HashValueFromHex(value, kSHA256NID);
    } else if (TextEqualsIgnoringCase(name, "range")) {
      UText<UTF8> start;
      UText<UTF8> rest;
      if (!SplitAtComma(value, start, rest)) {
        throw UploadRequestError("invalid range specification (first comma not found)");
      }
      UText<UTF8> last;
      UText<UTF8> total;
      if (!SplitAtComma(rest, last, total)) {
        throw UploadRequestError("invalid range specification (second comma not found)");
      }
      request.start = ParseUInt64(start);
      end = ParseUInt64(last);
      request.total = ParseUInt64(total);
    } else if (TextEqualsIgnoringCase(name, "chunkrange")) {
      UText<UTF8> start;
      UText<UTF8> last;
      if (!SplitAtComma(value, start, last)) {
        throw UploadRequestError("invalid range specification (comma not found)");
      }
      // The total stays as it was, so "totalsize" may come before or after this pair.
      request.start = ParseUInt64(start);
      end = ParseUInt64(last);
    } else if (TextEqualsIgnoringCase(name, "totalsize")) {
      request.total = ParseUInt64(value);
    } else if (TextEqualsIgnoringCase(name, "tag")) {
      request.tag = CopiedUString<UTF8>(value);
    } else if (TextEqualsIgnoringCase(name, "protocolVersion")) {
      request.protocolVersion = ParseUInt32(value);
    }
  }
  if (request.start > end) {
    throw UploadRequestError("invalid range value (start > end)");
  }
  // Adding 1 would wrap the end to 0, which would then pass the end check in Validate.
  if (end == std::numeric_limits<std::uint64_t>::max()) {
    throw UploadRequestError("invalid range value (end > total)");
  }
  // For "range=0,199,1000" the end becomes 200, so end minus start is the chunk's length of 200
  // bytes.
  request.end = end + 1;
  return request;
}

void UploadRequest::Validate() const {
  if (digest.IsEmpty()) {
    throw UploadRequestError("no hash value specified");
  }
  // Tested before the end: a parsed end is at least 1, so a total of 0 would otherwise be reported
  // as a range error.
  if (total == 0) {
    throw UploadRequestError("total size of file cannot be 0 (possibly invalid or missing range value)");
  }
  // An end equal to the total is the file's last chunk and passes.
  if (end > total) {
    throw UploadRequestError("invalid range value (end > total)");
  }
}
