/*
 * Collects the messages for one computer and drops those a later one makes obsolete. Add chooses a
 * map by command, or the plain list for commands that must not be merged, and Messages joins the
 * four containers into one list.
 */
#include "Relay/Notification/ClientNotificationBatch.h"

#include "Relay/Notification/ClientCommands.h"

void ClientNotificationBatch::Add(const ClientMessage& message) {
  switch (message.command) {
    case ClientCommand::kGatherAction:
    case ClientCommand::kForceRefresh:
    case ClientCommand::kResendReport:
    case ClientCommand::kGatherActionMV:
    case ClientCommand::kForceRefreshMV:
    case ClientCommand::kWakeFromDeepSleep:
      // Assigns over an existing entry; a plain insert would keep the older message.
      byCommand_.insert_or_assign(message.command, message);
      break;
    case ClientCommand::kGatherHash:
    case ClientCommand::kGatherHashMV:
      // Versions 5 and then 6 of one site leave only the message with 6.
      byArgument2_.insert_or_assign(message.argument2, message);
      break;
    case ClientCommand::kDownloadAvailable:
    case ClientCommand::kDownloadCRC:
      byArgument1_.insert_or_assign(message.argument1, message);
      break;
    default:
      others_.push_back(message);
      break;
  }
}

std::vector<ClientMessage> ClientNotificationBatch::Messages() const {
  // Copies are returned, so the batch stays intact.
  std::vector<ClientMessage> messages;
  messages.reserve(byCommand_.size() + byArgument2_.size() + byArgument1_.size() + others_.size());
  for (const auto& [command, message] : byCommand_) {
    messages.push_back(message);
  }
  for (const auto& [key, message] : byArgument2_) {
    messages.push_back(message);
  }
  for (const auto& [key, message] : byArgument1_) {
    messages.push_back(message);
  }
  messages.insert(messages.end(), others_.begin(), others_.end());
  return messages;
}
