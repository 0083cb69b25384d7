#include "Shared/Portable/Vantreel/HTTP/Server/ConnectionPlaceLog.h"

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

namespace {

using Network = AddressNetworks::Network;

LogMessage& operator<<(LogMessage& line, const Network& network) {
  return line << UText<UTF8>(network.Text());
}

}  // namespace

void ConnectionPlaceLog::NoteFull(std::uint32_t places, const ClientAddressKey& holder,
                                  std::uint64_t count) {
  const Network network = AddressNetworks::WidestOf(holder);
  if (!full_.First(network) || !IsLogEnabled(kCriticalChannel)) {
    return;
  }
  LogMessage line(kCriticalChannel);
  line << "The connection table is full (" << places << " places): " << network
       << " holds the most, " << holder.Text().Text() << " of it " << count;
}

void ConnectionPlaceLog::NoteTaken(const ClientAddressKey& from, UText<UTF8> what,
                                   const ClientAddressKey& newcomer) {
  const Network network = AddressNetworks::WidestOf(from);
  if (!taken_.First(network) || !IsLogEnabled(kCriticalChannel)) {
    return;
  }
  LogMessage line(kCriticalChannel);
  line << "Took a connection place of " << network << " (" << what << ") for a newcomer of "
       << AddressNetworks::WidestOf(newcomer);
}

void ConnectionPlaceLog::NoteRefused(const ClientAddressKey& newcomer, UText<UTF8> why) {
  const Network network = AddressNetworks::WidestOf(newcomer);
  if (!refused_.First(network) || !IsLogEnabled(kCriticalChannel)) {
    return;
  }
  LogMessage line(kCriticalChannel);
  line << "Refused a newcomer of " << network << ": " << why;
}
