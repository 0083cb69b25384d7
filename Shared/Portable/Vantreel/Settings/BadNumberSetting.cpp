#include "Shared/Portable/Vantreel/Settings/BadNumberSetting.h"

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"

namespace {

constexpr std::size_t kMostShownBytes = 64;

// The stored text as the line shows it: cut at a character boundary after kMostShownBytes (with
// "..."), control bytes replaced.
std::string ShownValue(UText<UTF8> value) {
  std::size_t length = value.Length();
  const bool cut = length > kMostShownBytes;
  if (cut) {
    length = kMostShownBytes;
    // Back to the first byte of the character that would be split.
    while (length > 0 && (static_cast<unsigned char>(value.begin()[length]) & 0xC0) == 0x80) {
      --length;
    }
  }
  std::string shown(value.begin(), length);
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      c = '?';
    }
  }
  return cut ? shown + "..." : shown;
}

}  // namespace

void ReportBadNumberSetting(UText<UTF8> name, UText<UTF8> value, NumberSettingRange range,
                            std::uint64_t used, bool usedIsDefault) {
  if (!FoundationLog::IsEnabled(kCriticalChannel)) {
    return;
  }
  const std::string line = "Setting " + std::string(name.View()) + " has the value \"" +
                           ShownValue(value) + "\", which is not a whole number from " +
                           std::to_string(range.minimum) + " to " + std::to_string(range.maximum) +
                           (usedIsDefault ? ": using the default " : ": using ") +
                           std::to_string(used);
  FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
}
