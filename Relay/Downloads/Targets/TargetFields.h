#pragma once
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

// The field scanners of the one-line texts of downloads (a target, a DownloadRequest reply line):
// "key=value" fields separated by ",". NextFieldValue answers the bytes after the first "=" at or
// after `start` up to the next "," or the end; NextFieldKey the bytes from one byte after `start`
// (the separator) up to the next "=". Both raise NextKeyOrValueException when no "=" follows.
// `start` points into `text` or at its end.
UText<UTF8> NextFieldValue(UText<UTF8> text, const char* start);
UText<UTF8> NextFieldKey(UText<UTF8> text, const char* start);

// The text of an absent value, compared byte for byte.
inline constexpr UText<UTF8> kNullFieldValue("null");

// -1, 0 or 1: a present value before an absent one, values as their type compares them.
template <class T>
int CompareOptional(const std::optional<T>& a, const std::optional<T>& b) noexcept {
  if (a.has_value() != b.has_value()) {
    return a.has_value() ? -1 : 1;
  }
  if (!a.has_value() || *a == *b) {
    return 0;
  }
  return *a < *b ? -1 : 1;
}

// The number in decimal, or "null".
template <class T>
void AppendNumberOrNull(std::string& out, const std::optional<T>& value) {
  if (value.has_value()) {
    out += FormatDecimal(*value).Text().View();
  } else {
    out += kNullFieldValue.View();
  }
}

// "null" as absent, else the parser's number (its failures pass through).
template <class T, class Parse>
std::optional<T> OptionalNumber(UText<UTF8> value, Parse parse) {
  if (value == kNullFieldValue) {
    return std::nullopt;
  }
  return parse(value);
}
