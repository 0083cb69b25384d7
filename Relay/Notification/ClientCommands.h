#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The commands a client notification can carry, by number as they travel in datagrams and JSON,
// and by name as the older notification request carries them. The many-version forms (13, 14, 16)
// go by the names of their older forms where only a name is sent (13 as "GatherAction", 16 as
// "GatherHash"). Threads: constants and pure functions.

// The command numbers.
struct ClientCommand {
  static constexpr std::int32_t kGatherAction = 2;
  static constexpr std::int32_t kForceRefresh = 4;
  static constexpr std::int32_t kRegister = 7;
  // argument1: the action ID of an indexed download.
  static constexpr std::int32_t kDownloadAvailable = 8;
  // argument1: the site version; argument2: the complemented CRC-32 of the site URL.
  static constexpr std::int32_t kGatherHash = 9;
  // argument1 and argument2: the lower and upper number of the range of reports to resend.
  static constexpr std::int32_t kResendReport = 12;
  // argument1: ManyVersionCRC of the action site's many-version.
  static constexpr std::int32_t kGatherActionMV = 13;
  static constexpr std::int32_t kForceRefreshMV = 14;
  // argument1: ManyVersionCRC of the site's many-version; argument2 as for 9.
  static constexpr std::int32_t kGatherHashMV = 16;
  // subnet and payload: the subnet and the Base64 MAC list of a wake-on-LAN forward.
  static constexpr std::int32_t kWakeOnLanForward = 20;
  // argument1: the complemented CRC-32 of a dynamic download's digest.
  static constexpr std::int32_t kDownloadCRC = 21;
  static constexpr std::int32_t kWakeFromDeepSleep = 22;
  // The fast query: argument1 the query ID, argument2 the query record's second number. No name.
  static constexpr std::int32_t kQuery = 23;
  // argument1 and argument2: the byte lengths of the push notification's type and payload texts.
  static constexpr std::int32_t kPushNotification = 24;
};

// The number of a command name, ASCII case ignored; UnknownClientCommand for any other text.
std::int32_t ParseClientCommand(UText<UTF8> name);
// The name of a command number; UnknownClientCommand for a number without one (23 included).
UText<UTF8> ClientCommandName(std::int32_t command);
// 4 and 14.
bool IsForceRefreshCommand(std::int32_t command) noexcept;
