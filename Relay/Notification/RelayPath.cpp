/*
 * Converts relay paths between text and ID lists and looks up IDs; text from FormatRelayPath
 * parses back to the same list, since the empty pieces at its outer "!" signs are skipped.
 */
#include "Relay/Notification/RelayPath.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

RelayPath ParseRelayPath(UText<UTF8> text) {
  RelayPath path;
  const char* piece = text.begin();
  for (const char* position = text.begin();; ++position) {
    // The end closes the last piece too, so "12!345" gives 12 and 345; it is tested first because
    // it must not be dereferenced.
    if (position == text.end() || *position == '!') {
      UInt64 computerID = 0;
      if (ParseDecimal<UInt64>(TrimWhitespace(UText<UTF8>(piece, position)), computerID) ==
          NumeralStatus::kValid) {
        path.push_back(computerID);
      }
      if (position == text.end()) {
        break;
      }
      piece = position + 1;
    }
  }
  return path;
}

CopiedUString<UTF8> FormatRelayPath(const RelayPath& path) {
  std::string text = "!";
  for (const std::uint64_t computerID : path) {
    text += FormatDecimal<UInt64>(computerID).Text().View();
    text += '!';
  }
  return CopiedUString<UTF8>(text);
}

bool RelayPathContains(const RelayPath& path, std::uint64_t computerID) noexcept {
  return std::find(path.begin(), path.end(), computerID) != path.end();
}
