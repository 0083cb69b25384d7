/*
 * Builds the critical log lines about the connection table and the memory budget. Each kind of
 * event has its own NetworksSaid, which answers whether to name the network, to write the shared
 * line for the others, or to stay silent, so one kind never uses up the names of another. NoteFull
 * reads its figures from the ledger and first handles a table spread thinly over many networks,
 * which it limits by a time of its own instead.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ConnectionPlaceLog.h"

#include <algorithm>
#include <optional>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadingHTTPConnection.h"
#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// "192.0.2.0/24", "2001:db8::/32".
struct Widest {
  // Keeps the text in a string of its own, so the view handed to the log line stays valid while
  // the line is built.
  explicit Widest(const ClientAddressKey& address) : text(AddressNetworks::WidestText(address)) {}
  std::string text;
};

LogMessage& operator<<(LogMessage& line, const Widest& network) {
  return line << UText<UTF8>(network.text);
}

// Whether a line of the kind is to be written now: the network's, or the one for the others.
NetworksSaid::Say Hear(NetworksSaid& said, const ClientAddressKey& address) {
  // The channel is asked first: with it off, the network is not passed to Hear and so does not
  // count as named before a line could be written.
  return IsLogEnabled(kCriticalChannel) ? said.Hear(address) : NetworksSaid::Say::kNothing;
}

}  // namespace

void ConnectionPlaceLog::NoteFull(std::uint32_t places, const HoldLedger& ledger) {
  const std::optional<ClientAddressKey> holder = ledger.BiggestHolder();
  // An empty ledger has no holder to name, and with the channel off neither the crowd time nor
  // full_ may change.
  if (!holder.has_value() || !IsLogEnabled(kCriticalChannel)) {
    return;
  }
  const AddressNetworks networks(*holder);
  const std::uint64_t most = ledger.HeldIn(networks.Widest());
  if (most <= 1) {
    const std::int64_t now = CurrentClock().MonotonicMicroseconds();
    // This return comes before the count over the ledger, so repeated calls on a full table stay
    // cheap between two crowd lines.
    if (crowdSaid_ && now - crowdSaidAt_ < NetworksSaid::kRenewal) {
      return;
    }
    // Every network holds one: the one named first would be any of them.
    const std::size_t ones = ledger.WidestNetworksHolding(1);
    // With 16 networks holding one place each, the crowd line is written; with 15, control falls
    // through and the biggest holder is named like any other.
    if (ones >= kManyNetworks) {
      crowdSaid_ = true;
      crowdSaidAt_ = now;
      LogMessage(kCriticalChannel) << "The connection table is full (" << places
                                   << " places): " << ones << " networks hold one place each";
      return;
    }
  }
  const NetworksSaid::Say say = full_.Hear(networks.Widest());
  if (say == NetworksSaid::Say::kNothing) {
    return;
  }
  LogMessage line(kCriticalChannel);
  line << "The connection table is full (" << places << " places): ";
  if (say == NetworksSaid::Say::kOthers) {
    line << "other networks than the first " << NetworksSaid::kNetworksNamed
         << " named hold the most now and then";
    return;
  }
  line << UText<UTF8>(networks.Widest().Text()) << " holds the most (" << most << ")";
  // Starts at 1 because the widest network was just written; each further level shows how much of
  // that count a narrower prefix holds.
  for (std::size_t level = 1; level < networks.Count(); ++level) {
    line << ", " << UText<UTF8>(networks[level].Text()) << " of it "
         << ledger.HeldIn(networks[level]);
  }
  // When the named network holds only one place, the count here is below kManyNetworks, or the
  // crowd branch would have returned. So the named network is never counted among the "other"
  // ones.
  const std::size_t ones = ledger.WidestNetworksHolding(1);
  if (ones >= kManyNetworks) {
    line << "; " << ones << " other networks hold one place each";
  }
}

// Judged by the network that gave the place, not by the newcomer's: further places taken from a
// network already named stay silent, whoever they go to.
void ConnectionPlaceLog::NoteTaken(const ClientAddressKey& from, UText<UTF8> what,
                                   const ClientAddressKey& newcomer) {
  const NetworksSaid::Say say = Hear(taken_, from);
  if (say == NetworksSaid::Say::kNetwork) {
    LogMessage(kCriticalChannel) << "Took a connection place of " << Widest(from) << " (" << what
                                 << ") for a newcomer of " << Widest(newcomer);
  } else if (say == NetworksSaid::Say::kOthers) {
    LogMessage(kCriticalChannel) << "Took connection places of other networks than the first "
                                 << NetworksSaid::kNetworksNamed << " named for newcomers";
  }
}

// Judged by the newcomer's network alone: a later refusal of the same network for another reason
// is not written while the network counts as named.
void ConnectionPlaceLog::NoteRefused(const ClientAddressKey& newcomer, UText<UTF8> why) {
  const NetworksSaid::Say say = Hear(refused_, newcomer);
  if (say == NetworksSaid::Say::kNetwork) {
    LogMessage(kCriticalChannel) << "Refused a newcomer of " << Widest(newcomer) << ": " << why;
  } else if (say == NetworksSaid::Say::kOthers) {
    LogMessage(kCriticalChannel) << "Refused newcomers of other networks than the first "
                                 << NetworksSaid::kNetworksNamed << " named: " << why;
  }
}

void ConnectionPlaceLog::NoteHeadLate(const ClientAddressKey& client, std::int64_t readTimeOut) {
  const NetworksSaid::Say say = Hear(late_, client);
  if (say == NetworksSaid::Say::kNothing) {
    return;
  }
  LogMessage line(kCriticalChannel);
  line << "Answered 408 to ";
  if (say == NetworksSaid::Say::kOthers) {
    line << "heads of other networks than the first " << NetworksSaid::kNetworksNamed
         << " named";
  } else {
    line << "a head of " << Widest(client);
  }
  // The limit written is the smaller of the read time-out and kMostHeadTime, so a short read
  // time-out shows up as the real cap.
  line << " not complete " << ReadingHTTPConnection::kHeadTime / kMicrosecondsPerSecond
       << " s after its first byte (a second more for each " << kLeastBytesPerSecond
       << " bytes it brought, "
       << std::min(readTimeOut, ReadingHTTPConnection::kMostHeadTime) / kMicrosecondsPerSecond
       << " s at most)";
}

void ConnectionPlaceLog::NoteMemoryTaken(const ClientAddressKey& client, std::uint64_t bytes,
                                         std::uint64_t budget) {
  const NetworksSaid::Say say = Hear(memory_, client);
  if (say == NetworksSaid::Say::kNothing) {
    return;
  }
  LogMessage line(kCriticalChannel);
  line << "Ended ";
  // The shared line leaves out the byte count, which belongs to this one request and would mislead
  // in a line standing for many networks.
  if (say == NetworksSaid::Say::kOthers) {
    line << "requests of other networks than the first " << NetworksSaid::kNetworksNamed
         << " named holding memory of their heads or bodies";
  } else {
    line << "a request of " << Widest(client) << " holding " << bytes
         << " bytes of its head or body";
  }
  line << ": requests hold the memory budget of " << budget << " bytes";
}
