#include "Shared/Portable/Vantreel/Holds/HoldLog.h"

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"

void HoldLog::SayOnce(Memory& said, const std::string& network, const std::string& line,
                      const std::string& others) {
  switch (said.Hear(network)) {
    case Memory::Heard::kFirst:
      FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
      break;
    case Memory::Heard::kFirstRefused:
      FoundationLog::Write(kCriticalChannel, UText<UTF8>(others));
      break;
    case Memory::Heard::kAgain:
    case Memory::Heard::kRefused:
      break;
  }
}

void HoldLog::TakenBack(const ClientAddressKey& victim, const ClientAddressKey& asker,
                        std::string_view what, std::uint64_t units,
                        std::string_view unit) noexcept {
  try {
    if (!FoundationLog::IsEnabled(kCriticalChannel)) {
      return;
    }
    const std::string network = AddressNetworks::WidestText(victim);
    std::string from = network;
    std::string to = AddressNetworks::WidestText(asker);
    if (to == network) {
      // The ledger chose between addresses of one network: they are what tells the two apart.
      from = IPAddress::Format(victim.Address()).Text().StdString() + " (" + network + ")";
      to = IPAddress::Format(asker.Address()).Text().StdString() + " of the same network";
    }
    SayOnce(takeBacks_, network,
            resource_ + ": took back " + std::string(what) + " (" + std::to_string(units) + " " +
                std::string(unit) + ") of " + from + ", which held the most, for a request of " +
                to,
            resource_ + ": took back requests of other networks than the first " +
                std::to_string(kNetworksSaid) + " named, each when it held the most");
  } catch (const std::exception&) {
    // The line is lost; the take-back stands.
  }
}

void HoldLog::Refused(const ClientAddressKey& asker, std::string_view why) noexcept {
  try {
    if (!FoundationLog::IsEnabled(kCriticalChannel)) {
      return;
    }
    const std::string network = AddressNetworks::WidestText(asker);
    SayOnce(refusals_, network,
            resource_ + ": refused a request of " + network + ": " + std::string(why),
            resource_ + ": refused requests of other networks than the first " +
                std::to_string(kNetworksSaid) + " named: " + std::string(why));
  } catch (const std::exception&) {
    // The line is lost; the refusal stands.
  }
}
