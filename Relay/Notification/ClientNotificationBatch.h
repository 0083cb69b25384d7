#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Relay/Notification/ClientMessage.h"

// What the notifier sends to one computer in one go, merged so that each command kind, site and
// download goes out once: a later message replaces an earlier one of the same key. Keys: the
// command for 2, 4, 12, 13, 14 and 22; argument2 (the site URL's CRC) for 9 and 16, so a
// "GatherHash" and a "GatherHashMV" of one site replace each other; argument1 (the download's
// key) for 8 and 21. Every other command (7, 20, 23, 24, ...) is kept in arrival order.
// Threads: a plain value; the queue's lock guards it until the notifier takes it.
class ClientNotificationBatch {
 public:
  explicit ClientNotificationBatch(std::uint64_t computerID) noexcept : computerID_(computerID) {}

  std::uint64_t ComputerID() const noexcept { return computerID_; }
  // Files the message under its key, replacing a message there.
  void Add(const ClientMessage& message);
  // The messages to send: those keyed by command in ascending command order, then those keyed by
  // argument2 and by argument1, each in key order (a present key before an absent one), then the
  // others in arrival order.
  std::vector<ClientMessage> Messages() const;

 private:
  // A present number before an absent one, then numerically.
  struct KeyLess {
    bool operator()(const std::optional<std::uint32_t>& a,
                    const std::optional<std::uint32_t>& b) const noexcept {
      return a.has_value() && (!b.has_value() || *a < *b);
    }
  };

  std::uint64_t computerID_;
  std::map<std::int32_t, ClientMessage> byCommand_;
  std::map<std::optional<std::uint32_t>, ClientMessage, KeyLess> byArgument2_;
  std::map<std::optional<std::uint32_t>, ClientMessage, KeyLess> byArgument1_;
  std::vector<ClientMessage> others_;
};
