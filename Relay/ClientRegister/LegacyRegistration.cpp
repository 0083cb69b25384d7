/*
 * Loads the tab-separated registration list into a map keyed by ComputerID. The file loop joins
 * pieces into whole lines, and each line is split into fixed slots that are then converted one by
 * one. A field that fails to parse costs its own line, while a failure to read the file reaches
 * the caller. Slots count from 0 but the struct's field names from 1, so field[4] fills field5.
 */
#include "Relay/ClientRegister/LegacyRegistration.h"

#include <array>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileLineLoop.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/MACAddressText.h"

namespace {

constexpr std::size_t kFieldCount = 17;
constexpr UText<UTF8> kRelayPrefix = "Relay:";

// The line's fields, split at tabs (and at any carriage return or line feed left in it); missing
// trailing fields are empty.
std::array<UText<UTF8>, kFieldCount> SplitFields(UText<UTF8> line) {
  std::array<UText<UTF8>, kFieldCount> fields{};
  const char* start = line.begin();
  std::size_t index = 0;
  for (const char* p = line.begin(); index < kFieldCount; ++p) {
    if (p == line.end() || *p == '\t' || *p == '\r' || *p == '\n') {
      fields[index++] = UText<UTF8>(start, p);
      if (p == line.end()) {
        break;
      }
      start = p + 1;
    }
  }
  return fields;
}

// Any number but 0 counts as set, so "2" is true; text that is not a number raises.
bool ParseFlag(UText<UTF8> field) { return ParseUInt32(field) != 0; }

}  // namespace

LegacyRegistration ParseRegistrationTextLine(UText<UTF8> line) {
  const std::array<UText<UTF8>, kFieldCount> field = SplitFields(line);
  LegacyRegistration registration;
  // The first four fields go to their parsers even when empty, which is what makes them required.
  registration.computerID = ParseUInt64(field[0]);
  UText<UTF8> address = field[1];
  if (TextStartsWith(address, kRelayPrefix)) {
    address = UText<UTF8>(address.begin() + kRelayPrefix.Length(), address.end());
  }
  registration.address = IPAddress(address);
  registration.field3 = ParseUInt32(field[2]);
  registration.registrationTimeSeconds = ParseUInt32(field[3]);
  // From here on an empty field keeps the struct's default, but a malformed one raises and loses
  // the whole line, even where the relay has no use for the value.
  if (!field[4].IsEmpty()) {
    registration.field5 = ParseUInt32(field[4]);
  }
  if (!field[5].IsEmpty()) {
    registration.field6 = ParseFlag(field[5]);
  }
  if (!field[6].IsEmpty()) {
    registration.field7 = ParseUInt32(field[6]);
  }
  if (!field[7].IsEmpty()) {
    registration.isRelay = ParseFlag(field[7]);
  }
  if (!field[8].IsEmpty()) {
    registration.parentID = ParseUInt64(field[8]);
  }
  if (!field[9].IsEmpty()) {
    registration.field10 = ParseUInt32(field[9]);
  }
  if (!field[10].IsEmpty()) {
    registration.field11 = ParseUInt64(field[10]);
  }
  if (!field[11].IsEmpty()) {
    registration.field12 = ParseFlag(field[11]);
  }
  if (!field[12].IsEmpty()) {
    registration.field13 = ParseUInt32(field[12]);
  }
  if (!field[13].IsEmpty()) {
    registration.subnet = IPSubnet(field[13]);
  }
  if (!field[14].IsEmpty()) {
    registration.macAddress = ParseMACAddress(field[14]);
  }
  if (!field[15].IsEmpty()) {
    registration.isWakeOnLANForwarder = ParseFlag(field[15]);
  }
  if (!field[16].IsEmpty()) {
    registration.isProxyDevice = ParseFlag(field[16]);
  }
  return registration;
}

std::map<std::uint64_t, LegacyRegistration> ParseRegistrationTextList(const FileLocation& location,
                                                                      std::size_t* invalidLines) {
  std::map<std::uint64_t, LegacyRegistration> registrations;
  std::size_t invalid = 0;
  const auto parseLine = [&](UText<UTF8> line) {
    if (line.IsEmpty()) {
      return;
    }
    try {
      LegacyRegistration registration = ParseRegistrationTextLine(line);
      // Reached only once the whole line has parsed, so a bad later line leaves an earlier good
      // entry for the same computer in place.
      registrations.insert_or_assign(registration.computerID, registration);
    } catch (const NonDumpableException&) {
      // The line is reported with its text and left out; the rest of the file still counts.
      ++invalid;
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel)
            << "Invalid line in registration list file " << location.Text() << ": " << line;
      }
    }
  };
  WindowsPlatform::FileReadingPath path(location);
  std::vector<char> buffer(16 * 1024);
  CopiedUString<UTF8> line;
  for (FileLineLoop loop(buffer.data(), buffer.data() + buffer.size(), path, 0, "UTF-8");
       !loop.AtEnd(); loop.Next()) {
    // Text gathers until a piece carries a break; parsing each piece alone would cut a long line
    // into wrong ones.
    line.AppendText(loop.CurrentLineUTF8());
    if (loop.HasBreak()) {
      parseLine(line);
      line.Clear();
    }
  }
  // Takes a last line that has no break; after a file that ends in one, the text is empty and is
  // skipped.
  parseLine(line);
  // Written only at the end, so the caller's count is untouched when reading the file raises.
  if (invalidLines != nullptr) {
    *invalidLines = invalid;
  }
  return registrations;
}
