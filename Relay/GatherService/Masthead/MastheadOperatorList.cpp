/*
 * Turns the operator text of a masthead into the record's list of entries. ReadOperatorListPart
 * copies the located byte range into memory and passes it to ParseOperatorList, which checks the
 * version line, walks the rest line by line and asks FieldValue for one field at a time. A
 * complete entry goes to AddMastheadOperator, which compares it with those already accepted, so
 * conflicts are settled while the list grows. Nothing is kept between calls except in the record.
 */
#include "Relay/GatherService/Masthead/MastheadOperatorList.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

constexpr std::string_view kVersionLine = "version=2";

bool IsLineBreak(char byte) { return byte == '\r' || byte == '\n'; }

int HexValue(char byte) {
  if (byte >= '0' && byte <= '9') {
    return byte - '0';
  }
  if (byte >= 'a' && byte <= 'f') {
    return byte - 'a' + 10;
  }
  if (byte >= 'A' && byte <= 'F') {
    return byte - 'A' + 10;
  }
  return -1;
}

// The value of the field `key` (":cn=") in the line, up to the next ":" or the line's end; empty
// when the field is absent or, decoding, when a "%" starts no escape.
std::string FieldValue(std::string_view line, std::string_view key, bool decode) {
  // The first match wins, so a repeated field keeps its first value. The colon belongs to the key:
  // the one that ends a value also opens the next field.
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) {
    return {};
  }
  const std::size_t start = at + key.size();
  std::size_t end = line.find(':', start);
  if (end == std::string_view::npos) {
    end = line.size();
  }
  // The value is cut out before it is decoded, so an escaped colon stays inside it: "a%3Ab"
  // becomes "a:b", as 3 * 16 + 10 is 58.
  const std::string_view raw = line.substr(start, end - start);
  if (!decode) {
    return std::string(raw);
  }
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      value += raw[i];
      continue;
    }
    // An escape cut short by the end of the value, as in "ab%4", gives -1 here and so empties the
    // whole value.
    const int high = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
    const int low = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return {};
    }
    value += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return value;
}

// A decimal sequence number: spaces skipped; any other byte, or more than 32 bits, gives 0.
std::uint32_t SequenceNumber(std::string_view text) {
  std::uint64_t value = 0;
  for (const char byte : text) {
    if (byte == ' ') {
      continue;
    }
    if (byte < '0' || byte > '9') {
      return 0;
    }
    // Testing after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot wrap. "4294967295" passes; "4294967296" gives 0.
    value = value * 10 + static_cast<std::uint64_t>(byte - '0');
    if (value > UINT32_MAX) {
      return 0;
    }
  }
  return static_cast<std::uint32_t>(value);
}

// The loop does not stop at a match, and inactive entries still take part, so a third equal entry
// becomes inactive as well. Inactive entries stay in the list, in text order.
void AddMastheadOperator(std::vector<MastheadOperator>& operators, MastheadOperator entry) {
  if (!entry.databaseIsSource) {
    for (MastheadOperator& earlier : operators) {
      if (!earlier.databaseIsSource &&
          TextEqualsIgnoringCase(earlier.commonName.Text(), entry.commonName.Text()) &&
          TextEqualsIgnoringCase(earlier.type.Text(), entry.type.Text())) {
        earlier.active = false;
        entry.active = false;
      }
    }
  }
  operators.push_back(std::move(entry));
}

}  // namespace

bool ParseOperatorList(MastheadRecord& record, UText<UTF8> text, bool decode) {
  std::vector<MastheadOperator>& operators = record.operators;
  operators.clear();
  const std::string_view all = text.View();
  // The version line takes 9 bytes; requiring at least 12 keeps the index of the byte after it in
  // range.
  if (all.size() <= 11 ||
      !TextEqualsIgnoringCase(UText<UTF8>(all.substr(0, kVersionLine.size())), kVersionLine) ||
      !IsLineBreak(all[kVersionLine.size()])) {
    return false;
  }
  std::string_view rest = all.substr(kVersionLine.size());
  const std::size_t first = rest.find_first_not_of(" \t\r\n\f\v");
  rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);

  std::size_t start = 0;
  while (true) {
    const std::size_t lineEnd = rest.find_first_of("\r\n", start);
    if (lineEnd == std::string_view::npos) {
      break;
    }
    const std::string_view line = rest.substr(start, lineEnd - start);
    // Numbers from 2147483648 to 4294967295 turn negative in the cast, so the test for a sequence
    // above 0 drops their entries too.
    const std::int32_t sequence =
        static_cast<std::int32_t>(SequenceNumber(FieldValue(line, ":seq=", decode)));
    MastheadOperator entry;
    entry.sequence = sequence;
    entry.commonName = FieldValue(line, ":cn=", decode);
    entry.type = FieldValue(line, ":type=", decode);
    entry.databaseName = FieldValue(line, ":dbname=", decode);
    const std::string actions = FieldValue(line, ":actions=", decode);
    entry.actionsEnabled = actions == "Enable";
    entry.databaseIsSource =
        TextEqualsIgnoringCase(UText<UTF8>(FieldValue(line, ":dbis=", decode)), "true");
    // An actions value other than "Enable" still makes an entry, with actionsEnabled false. A
    // dropped entry never reaches AddMastheadOperator, so it cannot make another inactive.
    if (sequence > 0 && !entry.commonName.IsEmpty() && !entry.type.IsEmpty() &&
        !entry.databaseName.IsEmpty() && !actions.empty()) {
      AddMastheadOperator(operators, std::move(entry));
    }
    // Resuming at the colon leaves it in place for the next entry's first key and passes over
    // blank lines and the second half of a "\r\n" pair.
    const std::size_t next = rest.find(':', lineEnd);
    if (next == std::string_view::npos) {
      break;
    }
    start = next;
  }
  return true;
}

void ReadOperatorListPart(const FileLocation& masthead, MastheadRecord& record) {
  const MastheadPartLocations::Range range = record.partLocations.operatorList;
  std::string text;
  StringReceiver bytes(text);
  // A file error leaves before the list is cleared, so the record then keeps its earlier
  // operators.
  SendFileRangeToReceiver(masthead, bytes, range.begin, range.end);
  ParseOperatorList(record, UText<UTF8>(text), true);
}
