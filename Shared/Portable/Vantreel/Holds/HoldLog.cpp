/*
 * Turns take-backs and refusals into critical log lines, rationed by network. Both methods take
 * the same path: they leave if the channel is off, ask their own NetworksSaid memory what may be
 * said, then build and write the line. Hear records a network as named when it answers, so the
 * channel check has to come before it, or a network would be used up with nothing written.
 */
#include "Shared/Portable/Vantreel/Holds/HoldLog.h"

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"

namespace {

void Write(const std::string& line) { FoundationLog::Write(kCriticalChannel, UText<UTF8>(line)); }

// "... other networks than the first 256 named ...".
std::string Others() {
  return "other networks than the first " + std::to_string(NetworksSaid::kNetworksNamed) +
         " named";
}

}  // namespace

void HoldLog::TakenBack(const ClientAddressKey& victim, const ClientAddressKey& asker,
                        std::string_view what, std::uint64_t units,
                        std::string_view unit) noexcept {
  // Building strings can throw, and an exception leaving a noexcept function ends the process.
  try {
    if (!FoundationLog::IsEnabled(kCriticalChannel)) {
      return;
    }
    // Only the victim is counted: a second asker taking from the same victim network gets kNothing
    // until that network is due again.
    const NetworksSaid::Say say = takeBacks_.Hear(victim);
    if (say == NetworksSaid::Say::kOthers) {
      Write(resource_ + ": took back requests of " + Others() + ", each when it held the most");
    }
    if (say != NetworksSaid::Say::kNetwork) {
      return;
    }
    const std::string network = AddressNetworks::WidestText(victim);
    std::string from = network;
    std::string to = AddressNetworks::WidestText(asker);
    // Equal texts mean one widest network, such as two hosts of one IPv4 /24.
    if (to == network) {
      // The ledger chose between addresses of one network: they are what tells the two apart.
      from = IPAddress::Format(victim.Address()).Text().StdString() + " (" + network + ")";
      to = IPAddress::Format(asker.Address()).Text().StdString() + " of the same network";
    }
    Write(resource_ + ": took back " + std::string(what) + " (" + std::to_string(units) + " " +
          std::string(unit) + ") of " + from + ", which held the most, for a request of " + to);
  } catch (const std::exception&) {
    // The line is lost; the take-back stands.
  }
}

void HoldLog::Refused(const ClientAddressKey& asker, std::string_view why) noexcept {
  try {
    if (!FoundationLog::IsEnabled(kCriticalChannel)) {
      return;
    }
    switch (refusals_.Hear(asker)) {
      case NetworksSaid::Say::kNetwork:
        Write(resource_ + ": refused a request of " + AddressNetworks::WidestText(asker) + ": " +
              std::string(why));
        break;
      case NetworksSaid::Say::kOthers:
        // The reason is that of the request that set off this line; others it stands for may have
        // been refused for another.
        Write(resource_ + ": refused requests of " + Others() + ": " + std::string(why));
        break;
      case NetworksSaid::Say::kNothing:
        break;
    }
  } catch (const std::exception&) {
    // The line is lost; the refusal stands.
  }
}
