#pragma once
#include <cstdint>
#include <optional>

// Who asks for mailboxes. Without a verified client certificate anyone may ask for any computer
// below the relay; with one, the request asks as the ComputerID the certificate names (none when it
// names none), and gets only that computer and those reached through it.
struct MailboxRequester {
  bool verified = false;
  std::optional<std::uint64_t> computerID;

  static MailboxRequester Any() { return MailboxRequester{}; }
  static MailboxRequester Verified(std::optional<std::uint64_t> computerID) {
    return MailboxRequester{true, computerID};
  }
};
