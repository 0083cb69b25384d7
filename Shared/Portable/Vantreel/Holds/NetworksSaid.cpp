#include "Shared/Portable/Vantreel/Holds/NetworksSaid.h"

NetworksSaid::Say NetworksSaid::Hear(const AddressNetworks::Network& network) {
  switch (said_.Hear(network)) {
    case Memory::Heard::kFirst:
      return Say::kNetwork;
    case Memory::Heard::kFirstRefused:
      return Say::kOthers;
    case Memory::Heard::kAgain:
    case Memory::Heard::kRefused:
      break;
  }
  return Say::kNothing;
}

void NetworksSaid::Forget(const ClientAddressKey& address) {
  said_.Forget(AddressNetworks::WidestOf(address));
}
