/*
 * Folds the commands sent to one computer into two flags and a single resend range, so that
 * repeats widen what is noted instead of piling up.
 */
#include "Relay/Notification/PendingClientCommands.h"

#include <algorithm>

#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientMessage.h"

void PendingClientCommands::Record(const ClientMessage& message) {
  if (message.command == ClientCommand::kRegister) {
    registerCommand = true;
  } else if (IsForceRefreshCommand(message.command)) {
    forceRefresh = true;
  } else if (message.command == ClientCommand::kResendReport) {
    const std::uint32_t low = message.argument1.value_or(0);
    const std::uint32_t high = message.argument2.value_or(0);
    // The first request sets the range outright, since a minimum taken with the initial 0 would
    // stay 0: requests for 5 to 9 and then 3 to 7 give 3 to 9. The flag is set last because both
    // lines read it.
    resendLow = resendReport ? std::min(resendLow, low) : low;
    resendHigh = resendReport ? std::max(resendHigh, high) : high;
    resendReport = true;
  }
}
