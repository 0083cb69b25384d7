#pragma once
#include <cstdint>

struct ClientMessage;

// The commands a computer was sent that it must learn of even when it missed the datagram: the
// registration plug-in hands them to the client at its next command poll. A new record is all
// zero. Threads: a plain value.
struct PendingClientCommands {
  // Command 7.
  bool registerCommand = false;
  // Commands 4 and 14.
  bool forceRefresh = false;
  // Command 12, with the widest range asked: the lowest argument1 and the highest argument2 (an
  // absent argument counting as 0).
  bool resendReport = false;
  std::uint32_t resendLow = 0;
  std::uint32_t resendHigh = 0;

  // Notes the message's command; other commands leave the record as it is.
  void Record(const ClientMessage& message);

  friend bool operator==(const PendingClientCommands&, const PendingClientCommands&) = default;
};
