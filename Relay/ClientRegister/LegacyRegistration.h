#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"

class FileLocation;

// One line of the legacy text registration list: up to 17 fields parted by tabs, fields 1 to 4
// required, the rest optional (an empty or missing field keeps its default). Fields that the
// database does not take must parse but mean nothing to the relay. Threads: a plain value.
struct LegacyRegistration {
  // 1: unsigned 64-bit.
  std::uint64_t computerID = 0;
  // 2: an address, optionally after "Relay:" (which is not kept).
  IPAddress address;
  // 3: unsigned 32-bit.
  std::uint32_t field3 = 0;
  // 4: unsigned 32-bit seconds since 1970.
  std::uint32_t registrationTimeSeconds = 0;
  // 5, 6 (a flag), 7: unsigned 32-bit.
  std::uint32_t field5 = 0;
  bool field6 = false;
  std::uint32_t field7 = 0;
  // 8: unsigned 32-bit flag.
  bool isRelay = false;
  // 9: unsigned 64-bit.
  std::uint64_t parentID = 0;
  // 10: unsigned 32-bit; 11: unsigned 64-bit; 12: a flag; 13: unsigned 32-bit.
  std::uint32_t field10 = 0;
  std::uint64_t field11 = 0;
  bool field12 = false;
  std::uint32_t field13 = 0;
  // 14: address "/" prefix length; 15: six hexadecimal groups joined by "-" (48 bits).
  std::optional<IPSubnet> subnet;
  std::optional<std::uint64_t> macAddress;
  // 16, 17: unsigned 32-bit flags.
  bool isWakeOnLANForwarder = false;
  bool isProxyDevice = false;
};

// The registration of one line (without its line break). Raises the field parsers' failures:
// NotANumeral (an empty required field included), NumeralTooLarge, NotAnIPAddress, NotAnIPSubnet
// and its kin, NotAMACAddress. Fields after the 17th are ignored.
LegacyRegistration ParseRegistrationTextLine(UText<UTF8> line);

// The registrations of a legacy file by ComputerID, a later line replacing an earlier one. The file
// is read as UTF-8 unless a byte-order mark says otherwise; empty lines are skipped; a line that
// does not parse is logged on critical as "Invalid line in registration list file {path}: {line}"
// and skipped, and counted in `invalidLines` when given. Raises the file's failures (a missing file
// FileNotFoundError, a folder FilePermissionError) and the decoder's.
std::map<std::uint64_t, LegacyRegistration> ParseRegistrationTextList(
    const FileLocation& location, std::size_t* invalidLines = nullptr);
