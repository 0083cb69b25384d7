/*
 * Writes a line on the critical channel when a client falls below the least rate, thinned so that
 * repeated cuts do not flood the log. Cut answers are filtered by client address and 408 bodies by
 * network, each through a memory of its own. The figures come from the caller's finished window.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/LeastRateLog.h"

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

void LeastRateLog::NoteAnswerCut(const IPAddress& peer, const LeastRateWindow& window,
                                 std::uint64_t moved, std::uint64_t taken) noexcept {
  if (!said_.First(ClientAddressKey::Of(peer))) {
    return;
  }
  if (IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << "Cut off the answer to " << IPAddress::Format(peer).Text()
                                 << ": it took " << moved << " bytes in "
                                 << window.Window() / 1'000'000
                                 << " s, less than the least rate of " << window.BytesPerSecond()
                                 << " bytes per second (" << taken
                                 << " bytes of the answer in all)";
  }
}

void LeastRateLog::NoteBodyCut(const IPAddress& peer, const LeastRateWindow& window,
                               std::uint64_t moved) noexcept {
  // Tested before Hear, so that a cut that cannot be logged does not use up its network's one
  // line.
  if (!IsLogEnabled(kCriticalChannel)) {
    return;
  }
  const ClientAddressKey client = ClientAddressKey::Of(peer);
  const NetworksSaid::Say say = bodies_.Hear(client);
  if (say == NetworksSaid::Say::kNothing) {
    return;
  }
  LogMessage line(kCriticalChannel);
  line << "Answered 408 to ";
  // Past the named networks the line gives no address, only that the body came from one of the
  // others.
  if (say == NetworksSaid::Say::kOthers) {
    line << "bodies of other networks than the first " << NetworksSaid::kNetworksNamed << " named";
  } else {
    line << "a body of " << UText<UTF8>(AddressNetworks::WidestText(client));
  }
  // The window is in microseconds and the division drops fractions: 10,000,000 prints as 10 s.
  line << ": it brought " << moved << " bytes in " << window.Window() / 1'000'000
       << " s, less than the least rate of " << window.BytesPerSecond() << " bytes per second";
}
