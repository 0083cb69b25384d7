/*
 * Reads version text into numeric parts, writes them back and orders versions. ParseVersion does
 * the reading, and the text constructor keeps its version but not its flag. Formatting follows the
 * count of parts, while comparisons walk all four.
 */
#include "Shared/Portable/Vantreel/Values/Version.h"

#include <ostream>

#include "Shared/Portable/Vantreel/Values/NumberText.h"

Version::Version(UText<UTF8> text) : Version(ParseVersion(text).version) {}

ParsedVersion ParseVersion(UText<UTF8> text) {
  ParsedVersion result;
  if (text.IsEmpty()) {
    result.isValid = true;
    return result;
  }
  Version version;
  // A default version counts four parts; here the count starts at 0 because it is also the index
  // of the next part.
  version.count_ = 0;
  UInt32 part = 0;
  // One step past the end, which ends the last part like a separator.
  for (const char* p = text.begin();; ++p) {
    const bool atEnd = p == text.end();
    if (!atEnd && *p >= '0' && *p <= '9') {
      part = part * 10 + static_cast<UInt32>(*p - '0');
      // Checked after each digit, so the next step reaches at most 65535 * 10 + 9 and cannot wrap.
      if (part > Version::kMaxPartValue) {
        return result;
      }
    } else if (atEnd || *p == '.' || *p == ',') {
      if (version.count_ == Version::kMaxParts) {
        return result;  // more text after the fourth part
      }
      version.parts_[version.count_++] = part;
      part = 0;
      if (atEnd) {
        break;
      }
    } else {
      return result;
    }
  }
  // Copied only once the whole text has passed, so the early returns leave the zero version in the
  // result.
  result.version = version;
  result.isValid = true;
  return result;
}

std::string Version::ToStdString() const {
  std::string text;
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (i != 0) {
      text += '.';
    }
    text += NumberText(parts_[i]).Text().View();
  }
  return text;
}

CopiedUString<UTF8> Version::ToString() const { return CopiedUString<UTF8>(ToStdString()); }

bool operator==(const Version& a, const Version& b) noexcept {
  for (std::uint32_t i = 0; i < Version::kMaxParts; ++i) {
    if (a.Part(i) != b.Part(i)) {
      return false;
    }
  }
  return true;
}

bool operator<=(const Version& a, const Version& b) noexcept {
  for (std::uint32_t i = 0; i < Version::kMaxParts; ++i) {
    if (a.Part(i) != b.Part(i)) {
      return a.Part(i) < b.Part(i);
    }
  }
  return true;
}

void PrintTo(const Version& version, std::ostream* os) { *os << version.ToStdString(); }
