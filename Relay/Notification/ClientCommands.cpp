/*
 * Translates client commands between name and number through one table, which both directions scan
 * from the top, so a name and its number cannot drift apart.
 */
#include "Relay/Notification/ClientCommands.h"

#include "Relay/Notification/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

struct NamedCommand {
  std::int32_t number;
  UText<UTF8> name;
};

// Names and numbers must each stay unique, since both lookups stop at the first match. Number 23
// has no row, which is why ClientCommandName throws for it.
constexpr NamedCommand kNamedCommands[] = {
    {ClientCommand::kGatherAction, "GatherAction"},
    {ClientCommand::kForceRefresh, "ForceRefresh"},
    {ClientCommand::kRegister, "Register"},
    {ClientCommand::kDownloadAvailable, "DownloadAvailable"},
    {ClientCommand::kGatherHash, "GatherHash"},
    {ClientCommand::kResendReport, "ResendReport"},
    {ClientCommand::kGatherActionMV, "GatherActionMV"},
    {ClientCommand::kForceRefreshMV, "ForceRefreshMV"},
    {ClientCommand::kGatherHashMV, "GatherHashMV"},
    {ClientCommand::kWakeOnLanForward, "WakeOnLanForward"},
    {ClientCommand::kDownloadCRC, "DownloadCRC"},
    {ClientCommand::kWakeFromDeepSleep, "WakeFromDeepSleep"},
    {ClientCommand::kPushNotification, "PushNotification"},
};

}  // namespace

std::int32_t ParseClientCommand(UText<UTF8> name) {
  for (const NamedCommand& command : kNamedCommands) {
    if (TextEqualsIgnoringCase(name, command.name)) {
      return command.number;
    }
  }
  throw UnknownClientCommand();
}

UText<UTF8> ClientCommandName(std::int32_t number) {
  for (const NamedCommand& command : kNamedCommands) {
    // Many-version numbers yield their own names: 13 gives "GatherActionMV", so a caller needing
    // "GatherAction" has to pass 2.
    if (command.number == number) {
      return command.name;
    }
  }
  throw UnknownClientCommand();
}

bool IsForceRefreshCommand(std::int32_t command) noexcept {
  return command == ClientCommand::kForceRefresh || command == ClientCommand::kForceRefreshMV;
}
