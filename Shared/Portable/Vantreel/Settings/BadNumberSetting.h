#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The values a number setting may take. A stored number outside them is as bad as a text that is
// no decimal numeral: the setting's reader uses its default (or its correction) instead, never the
// number cut to fewer bits.
struct NumberSettingRange {
  std::uint64_t minimum = 0;
  std::uint64_t maximum = 0xFFFFFFFFu;
};
inline constexpr NumberSettingRange kAnyUInt32Setting{0, 0xFFFFFFFFu};
inline constexpr NumberSettingRange kAnyUInt64Setting{0, 0xFFFFFFFFFFFFFFFFu};
// A TCP or UDP port that the relay listens on (0 would be any port the system picks).
inline constexpr NumberSettingRange kListeningPortSetting{1, 65535};

// Says on the critical channel (FoundationLog), in one line, that a number setting's stored value
// is not used as it stands:
//   Setting {name} has the value "{value}", which is not a whole number from {minimum} to
//   {maximum}: using the default {used}
// ("using {used}" when `usedIsDefault` is false: a value corrected to the range). The value is
// shown as stored, up to 64 bytes and with control bytes as "?", so that an admin's text never
// spans lines. A process says it once for each state root, setting and shown value wherever its
// lines go (stderr before the relay's log runs, the log after: FoundationLog::Generation), however
// often the setting is read (the port by the server and by the status task); a new bad value is
// said again. Never raises for the line's sake; threads: any.
void ReportBadNumberSetting(UText<UTF8> name, UText<UTF8> value, NumberSettingRange range,
                            std::uint64_t used, bool usedIsDefault);
