/*
 * Scans "key=value" text byte by byte for the bounds of a value or key, and answers them as
 * pointers into the given text.
 */
#include "Relay/Downloads/Targets/TargetFields.h"

#include "Shared/Portable/Vantreel/Settings/Errors.h"

namespace {

const char* FindEquals(UText<UTF8> text, const char* start) {
  for (const char* p = start; p < text.end(); ++p) {
    if (*p == '=') {
      return p;
    }
  }
  throw NextKeyOrValueException();
}

}  // namespace

UText<UTF8> NextFieldValue(UText<UTF8> text, const char* start) {
  const char* value = FindEquals(text, start) + 1;
  const char* end = value;
  while (end < text.end() && *end != ',') {
    ++end;
  }
  return UText<UTF8>(value, end);
}

// For ",sha1=ab" with `start` at the comma the key is "sha1". The check keeps `start + 1` from
// passing the end.
UText<UTF8> NextFieldKey(UText<UTF8> text, const char* start) {
  if (start >= text.end()) {
    throw NextKeyOrValueException();
  }
  return UText<UTF8>(start + 1, FindEquals(text, start + 1));
}
