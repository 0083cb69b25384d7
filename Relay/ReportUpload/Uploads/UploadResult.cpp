/*
 * Reads the parent's answer to a chunk: the header value becomes numbers, and an answer without
 * them becomes a status text.
 */
#include "Relay/ReportUpload/Uploads/UploadResult.h"

#include <string_view>

#include "Shared/Portable/Vantreel/Files/TextScanners.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

UploadResult ReadUploadResult(UText<UTF8> value) {
  UploadResult result;
  if (!TextStartsWithIgnoringCase(value, "success=")) {
    return result;
  }
  std::string_view rest = value.View().substr(8);
  // The search is not cut at the comma, so an empty field takes the next one's digits:
  // "Success=,5,6" gives position 5, rate 5 and chunk limit 6.
  const auto position = FirstNumberInText<UInt64>(UText<UTF8>(rest));
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) {
    result.kind = UploadResult::Kind::kNoFirstComma;
    return result;
  }
  rest.remove_prefix(comma + 1);
  const auto rate = FirstNumberInText<UInt64>(UText<UTF8>(rest));
  comma = rest.find(',');
  if (comma == std::string_view::npos) {
    result.kind = UploadResult::Kind::kNoSecondComma;
    return result;
  }
  rest.remove_prefix(comma + 1);
  // Fields are filled only once both commas are found, so the other kinds keep zeros.
  result.kind = UploadResult::Kind::kAccepted;
  result.position = position;
  result.rate = rate;
  result.chunkLimit = FirstNumberInText<UInt32>(UText<UTF8>(rest));
  return result;
}

CopiedUString<UTF8> RefusedChunkStatus(UText<UTF8> answerText) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string_view text = answerText.View();
  // Testing for empty first keeps back() and front() off an empty view when the text is all
  // blanks.
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return CopiedUString<UTF8>("Error: invalid or missing result header in server response");
  }
  return CopiedUString<UTF8>(UText<UTF8>(text));
}
