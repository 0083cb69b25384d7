#pragma once
#include <cstdint>
#include <optional>

#include "Relay/Notification/ClientMessage.h"

// A message of the command with the arguments given and every other member absent.
inline ClientMessage Message(std::int32_t command, std::optional<std::uint32_t> argument1 = {},
                             std::optional<std::uint32_t> argument2 = {}) {
  ClientMessage message;
  message.command = command;
  message.argument1 = argument1;
  message.argument2 = argument2;
  return message;
}
