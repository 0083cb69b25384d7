/*
 * Turns the setting into host and port keys and compares clients' values with them as plain text.
 * Build feeds Add, and both Add and MatchHost go through KeyOf, so the two sides get the same
 * default port before Match walks the list.
 */
#include "Relay/EDRRelay/ConnectList.h"

#include "Relay/EDRRelay/EscapeHostPort.h"
#include "Relay/EDRRelay/SplitHostPort.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

void ConnectList::Build(UText<UTF8> setting, bool logEntries) {
  std::vector<UText<UTF8>> pieces = SplitTextAt(setting, ";", false, true);
  if (!pieces.empty() && pieces.back().View().empty()) {
    pieces.pop_back();
  }
  for (const UText<UTF8> piece : pieces) {
    Add(piece, logEntries);
  }
}

std::string ConnectList::KeyOf(UText<UTF8> value) {
  UText<UTF8> host;
  UText<UTF8> port = "80";
  SplitHostPort(value, host, port);
  std::string key;
  key.reserve(host.View().size() + 1 + port.View().size());
  key.append(host.View()).append(1, ':').append(port.View());
  return key;
}

void ConnectList::Add(UText<UTF8> entry, bool logEntry) {
  const std::string key = KeyOf(entry);
  if (logEntry && IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Adding regex \"^(.*\\.)*" << UText<UTF8>(EscapeHostPort(key))
                              << "$\" to ConnectList";
  }
  std::string kept;
  kept.reserve(key.size());
  for (const char byte : key) {
    if (!IsDroppedFromHostPort(byte)) {
      kept.push_back(byte);
    }
  }
  keys_.push_back(std::move(kept));
}

ConnectListMatch ConnectList::Match(std::string_view key) const noexcept {
  std::uint64_t compared = 0;
  ConnectListMatch match = ConnectListMatch::kNone;
  for (const std::string& allowed : keys_) {
    if (key.size() == allowed.size()) {
      compared += allowed.size();
      if (key == allowed) {
        match = ConnectListMatch::kExact;
        break;
      }
    } else if (key.size() > allowed.size()) {
      compared += allowed.size() + 1;
      // For the allowed "b.ex:80" (7 bytes) and the key "x.b.ex:80" (9), index 9 - 7 - 1 = 1 holds
      // the dot, so it matches. In "xb.ex:80" index 0 holds an x.
      if (key[key.size() - allowed.size() - 1] == '.' && key.ends_with(allowed)) {
        match = ConnectListMatch::kSuffix;
        break;
      }
    }
  }
  // Relaxed is enough: the sum is a counter on its own and orders no other memory.
  comparedBytes_.fetch_add(compared, std::memory_order_relaxed);
  return match;
}

ConnectListMatch ConnectList::MatchHost(UText<UTF8> host) const {
  // Checked before KeyOf, so an overlong value is not even copied.
  if (host.View().size() > kMaxHostBytes) {
    return ConnectListMatch::kNone;
  }
  return Match(KeyOf(host));
}
