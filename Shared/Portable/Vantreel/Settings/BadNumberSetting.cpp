#include "Shared/Portable/Vantreel/Settings/BadNumberSetting.h"

#include <cstddef>
#include <mutex>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"

namespace {

constexpr std::size_t kMostShownBytes = 64;
// The bad values remembered as said, the oldest forgotten first beyond this many, so an admin who
// writes ever new bad values costs bounded memory (and may see an old one said again).
constexpr std::size_t kMostRemembered = 256;

// Held while the generation is compared and the memory consulted, so that a switch of where lines
// go forgets the memory once for all threads.
std::mutex saidLock;
// State root, setting and shown value of each line said where lines go now (the FoundationLog
// generation), separated by NUL.
SaidOnce<> said(kMostRemembered);
std::uint64_t saidGeneration = 0;

// True the first time the setting's shown value is given for the current state root since lines
// go where they go now.
bool IsNewBadValue(UText<UTF8> name, const std::string& shown) {
  std::string key = MachineStateRoot().Text().StdString();
  key += '\0';
  key.append(name.begin(), name.Length());
  key += '\0';
  key += shown;
  const std::uint64_t generation = FoundationLog::Generation();
  const std::lock_guard<std::mutex> hold(saidLock);
  if (generation != saidGeneration) {
    said.ForgetAll();
    saidGeneration = generation;
  }
  return said.First(key);
}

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
  const std::string shown = ShownValue(value);
  if (!IsNewBadValue(name, shown)) {
    return;
  }
  const std::string line = "Setting " + std::string(name.View()) + " has the value \"" + shown +
                           "\", which is not a whole number from " +
                           std::to_string(range.minimum) + " to " + std::to_string(range.maximum) +
                           (usedIsDefault ? ": using the default " : ": using ") +
                           std::to_string(used);
  FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
}
