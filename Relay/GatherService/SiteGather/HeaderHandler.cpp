/*
 * Builds the user agent line of a gather request and picks three facts out of the reply head by
 * plain text search. The request side starts at WriteRequestHeaders, which asks GatherUserAgent
 * for the text anew at every call. The reply side scans the whole head without splitting it into
 * lines and stores the results in the handler's fields, which the getters hand out afterwards.
 */
#include "Relay/GatherService/SiteGather/HeaderHandler.h"

#include <utility>

#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"

namespace {

constexpr UText<UTF8> kBrowserAgentKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr UText<UTF8> kBrowserAgentValue = "User Agent";

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) noexcept { return c == '\r' || c == '\n'; }

// Where `word` first stands in `text`, or null.
const char* FindWord(UText<UTF8> text, UText<UTF8> word) noexcept {
  const std::string_view haystack(text.begin(), text.Length());
  const std::size_t at = haystack.find(std::string_view(word.begin(), word.Length()));
  return at == std::string_view::npos ? nullptr : text.begin() + at;
}

}  // namespace

CopiedUString<UTF8> GatherUserAgent(UText<UTF8> agentText) {
  // The closing parenthesis belongs to the product text, since both results below end their
  // comment group with it. Agent "T" and version 1.2 give "T 1.2)", which becomes "(T 1.2)"
  // without a usable browser value.
  const CopiedUString<UTF8> product =
      JoinText({agentText, " ", kProductVersion, ")"}, "");
  AutoUString<UTF8> browser;
  if (RegistryReadString(RegistryRoot::kCurrentUser, kBrowserAgentKey, kBrowserAgentValue,
                         browser)) {
    const UText<UTF8> text = browser.Text();
    // Cuts at the first ")" so that the product joins the browser's own group: "A (b)" with "T
    // 1.2)" becomes "A (b; T 1.2)". A value without ")" falls through to the default.
    if (const char* close = FindWord(text, ")")) {
      CopiedUString<UTF8> agent =
          JoinText({UText<UTF8>(text.begin(), close), "; ", product.Text()}, "");
      const UText<UTF8> rest(close + 1, text.end());
      if (!rest.IsEmpty()) {
        agent.AppendText(" ");
        agent.AppendText(rest);
      }
      return agent;
    }
  }
  return JoinText({"(", product.Text()}, "");
}

HeaderHandler::HeaderHandler(UText<UTF8> agentText, LengthCallback lengthCallback)
    : agentText_(agentText), lengthCallback_(std::move(lengthCallback)) {}

void HeaderHandler::ReadReplyHead(UText<UTF8> head) {
  constexpr UText<UTF8> kLength = "content-length:";
  if (const char* found = FindWord(head, kLength)) {
    const char* start = found + kLength.Length();
    while (start != head.end() && (IsBlank(*start))) {
      ++start;
    }
    const char* stop = start;
    while (stop != head.end() && !IsLineEnd(*stop)) {
      ++stop;
    }
    std::uint64_t length = 0;
    // The text tried is everything up to the line end, so "content-length: 5120" gives 5120. A
    // listed length of 0 takes the else branch, just like text that is no number.
    if (ParseDecimal<UInt64>(UText<UTF8>(start, stop), length) == NumeralStatus::kValid &&
        length != 0) {
      contentLength_ = length;
      if (lengthCallback_) {
        lengthCallback_(length);
      }
    } else {
      contentLength_ = 0;
      contentLengthEmpty_ = true;
    }
  }
  if (const char* found = FindWord(head, "http/")) {
    const char* start = found;
    // Skips the protocol word, then the gap after it: in "http/1.0 200 OK" the digits from "2" up
    // to the next blank are parsed, giving 200.
    while (start != head.end() && !IsBlank(*start)) {
      ++start;
    }
    while (start != head.end() && (IsBlank(*start) || IsLineEnd(*start))) {
      ++start;
    }
    const char* stop = start;
    while (stop != head.end() && *stop != ' ' && !IsLineEnd(*stop)) {
      ++stop;
    }
    std::uint32_t status = 0;
    if (TryParseUInt32(UText<UTF8>(start, stop), status) == NumeralStatus::kValid) {
      statusCode_ = status;
    }
  }
  // Unlike the status, this is set afresh by each head, so a head without the header clears it.
  sendBackChannel_ = FindWord(head, "x-vyd-sendbackchannel:") != nullptr;
}

void HeaderHandler::WriteRequestHeaders(CopiedUString<UTF8>& headers) {
  headers.AppendText("User-Agent: ");
  headers.AppendText(GatherUserAgent(agentText_.Text()).Text());
  headers.AppendText("\r\n");
}
