/*
 * Reads what a request to the status plug-in wants from its URL: the command from the last path
 * segment, the action to retry from the query, and the path that retry links must start with. The
 * functions keep no state and parse the URL anew on each call. MirrorRetryBase and
 * FindMirrorCommand belong together, since a link built on the base must lead back to the retry
 * command.
 */
#include "Relay/Downloads/Status/MirrorRequestURL.h"

#include <string>

#include "Relay/Downloads/Status/Errors.h"
#include "Shared/Portable/Vantreel/Data/HTMLEscaper.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CommandTable.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Text/CaseMapping.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::int32_t kMissingParameterCode = 14;

// Names must be in lower case here, because FindMirrorCommand lower-cases the segment before the
// lookup.
constexpr auto kCommands = MakeCommandTable<MirrorCommand>({
    {"", MirrorCommand::kStatusPage},
    {"-compressedtextreport", MirrorCommand::kCompressedTextReport},
    {"-report", MirrorCommand::kStatusPage},
    {"-retry", MirrorCommand::kRetry},
    {"-textreport", MirrorCommand::kTextReport},
    {"-version", MirrorCommand::kVersion},
    {"vydmirrorrequest", MirrorCommand::kStatusPage},
    {"vydmirrorrequest.exe", MirrorCommand::kStatusPage},
    {nullptr, MirrorCommand::kInvalid},
});

}  // namespace

MirrorCommand FindMirrorCommand(UText<UTF8> requestURL) {
  const URLInfo info(requestURL);
  if (!info.HasPath()) {
    return kCommands.Default();
  }
  // A path without segments gives the empty command and so the status page. Decoding comes before
  // lower-casing, so "%2DRetry" becomes "-Retry", then "-retry".
  const URLPathComponentIterator last = URLPathComponentIterator::FromLast(info.Path());
  const CopiedUString<UTF8> command =
      last.IsAtEnd() ? CopiedUString<UTF8>()
                     : TextToLowerCase(URLDecodeText(last.Current().Segment()).Text());
  const MirrorCommand* found = kCommands.Find(command.Text());
  return found != nullptr ? *found : kCommands.Default();
}

std::uint32_t ParseRetryActionID(UText<UTF8> requestURL) {
  const URLInfo info(requestURL);
  if (!info.HasQuery()) {
    throw MirrorDownloadError("Missing required parameter(s).", kMissingParameterCode);
  }
  CopiedUString<UTF8> value;
  // The loop runs to the end so that the last match wins: "id=5&ID=7" gives 7, while "id=5&id="
  // ends with an empty value and is refused as missing.
  for (const URLQueryPair& pair : ParseURLQuery(info.Query())) {
    if (TextEqualsIgnoringCase(pair.first.Text(), "id")) {
      value = CopiedUString<UTF8>(pair.second.Text());
    }
  }
  if (value.IsEmpty()) {
    throw MirrorDownloadError("Missing action id.", kMissingParameterCode);
  }
  // 0 included: the dynamic downloads asked without an action, which the page lists as action 0.
  std::uint32_t actionID = 0;
  if (TryParseUInt32(value.Text(), actionID) != NumeralStatus::kValid) {
    throw MirrorDownloadError("Invalid action id.", kMissingParameterCode);
  }
  return actionID;
}

CopiedUString<UTF8> MirrorRetryBase(UText<UTF8> requestURL) {
  const URLInfo info(requestURL);
  std::string base;
  if (info.HasPath()) {
    URLPathComponentIterator segment = URLPathComponentIterator::FromFirst(info.Path());
    while (!segment.IsAtEnd()) {
      const CopiedUString<UTF8> decoded = URLDecodeText(segment.Current().Segment());
      segment.Next();
      // The iterator has already moved on, so being at the end means that the decoded segment was
      // the last. Both "/cgi-bin/VYDMirrorRequest.exe/-report" and the same path without
      // "/-report" give "/cgi-bin/VYDMirrorRequest.exe".
      if (!segment.IsAtEnd() || TextEqualsIgnoringCase(decoded.Text(), "vydmirrorrequest.exe")) {
        base += "/";
        base += decoded.Text().View();
      }
    }
  }
  return HTMLEscape(UText<UTF8>(base));
}
