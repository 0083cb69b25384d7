#include "Shared/Portable/Vantreel/HTTP/Server/ConnectionPlaceLog.h"

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

std::uint8_t WidestLevel(const ClientAddressKey& address) noexcept {
  return address.IsIPv6() ? HoldLedger::kIPv6Levels[0] : HoldLedger::kIPv4Levels[0];
}

// "192.0.2.0/24", "2001:db8:1::/48".
struct NetworkText {
  explicit NetworkText(const ClientAddressKey& address)
      : network(ConnectionPlaceLog::NetworkOf(address)), level(WidestLevel(address)) {}
  ClientAddressKey network;
  std::uint8_t level;
};

LogMessage& operator<<(LogMessage& line, const NetworkText& text) {
  return line << IPAddress::Format(text.network.Address()).Text() << "/"
              << static_cast<unsigned>(text.level);
}

}  // namespace

ClientAddressKey ConnectionPlaceLog::NetworkOf(const ClientAddressKey& address) noexcept {
  return ClientAddressKey::Of(address.Address().ApplyPrefix(WidestLevel(address), false));
}

void ConnectionPlaceLog::NoteFull(std::uint32_t places, const ClientAddressKey& holder,
                                  std::uint64_t count) {
  if (!full_.First(NetworkOf(holder)) || !IsLogEnabled(kCriticalChannel)) {
    return;
  }
  LogMessage line(kCriticalChannel);
  line << "The connection table is full (" << places << " places): " << NetworkText(holder)
       << " holds the most, " << holder.Text().Text() << " of it " << count;
}

void ConnectionPlaceLog::NoteTaken(const ClientAddressKey& from, UText<UTF8> what,
                                   const ClientAddressKey& newcomer) {
  if (!taken_.First(NetworkOf(from)) || !IsLogEnabled(kCriticalChannel)) {
    return;
  }
  LogMessage line(kCriticalChannel);
  line << "Took a connection place of " << NetworkText(from) << " (" << what
       << ") for a newcomer of " << NetworkText(newcomer);
}

void ConnectionPlaceLog::NoteRefused(const ClientAddressKey& newcomer, UText<UTF8> why) {
  if (!refused_.First(NetworkOf(newcomer)) || !IsLogEnabled(kCriticalChannel)) {
    return;
  }
  LogMessage line(kCriticalChannel);
  line << "Refused a newcomer of " << NetworkText(newcomer) << ": " << why;
}
