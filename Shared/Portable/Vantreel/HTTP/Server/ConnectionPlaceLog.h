#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Holds/NetworksSaid.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// Says on "critical" what the server's connection table enforced, once for each network (the
// widest prefix level, AddressNetworks.h: an IPv4 /24, an IPv6 /32) and kind, so that an operator
// finds who held the table without a line per connection:
//   "The connection table is full ({places} places): {network} holds the most ({count}), {network
//    of the next level} of it {count}, ... {address} of it {count}[; {n} other networks hold one
//    place each]"        (once per network holding most, by every prefix level; the crowd holding
//                         one place each told when they are kManyNetworks or more)
//   "The connection table is full ({places} places): {n} networks hold one place each"
//                        (when no network holds more than one place, kManyNetworks or more; once
//                         each NetworksSaid::kRenewal)
//   "Took a connection place of {network} ({what}) for a newcomer of {network}"
//                                                                   (once per network that gave)
//   "Refused a newcomer of {network}: {why}"                        (once per refused network)
//   "Answered 408 to a head of {network} not complete {s} s after its first byte (a second
//    more for each {rate} bytes it brought, {s} s at most)"
//                                              (once per network whose head missed its deadline)
//   "Ended a request of {network} holding {bytes} bytes of its head or body: requests hold the
//    memory budget of {budget} bytes"
//                     (once per network whose request gave its memory back, unfinished, refused
//                      as it went into use or in use, HTTPServer.h)
// Each kind names 256 networks at a time (NetworksSaid.h), then says one line for all the others
// ("... other networks than the first 256 named ..."), so that a crowd of networks costs bounded
// memory and log; a network is named again when it comes back after a quiet spell, or an hour
// after it was named, so that a later holder is named too.
// Time: CurrentClock()'s monotonic reading. Threads: the pump only (NetworksSaid takes its own
// lock).
class ConnectionPlaceLog {
 public:
  // How many networks holding one place each the full table's line tells of.
  static constexpr std::size_t kManyNetworks = 16;

  ConnectionPlaceLog() = default;
  ConnectionPlaceLog(const ConnectionPlaceLog&) = delete;
  ConnectionPlaceLog& operator=(const ConnectionPlaceLog&) = delete;

  // The table of `places` is full; `ledger` holds its places: says who holds most. Each call finds
  // the network holding most (a walk down the ledger's levels); the rest only for a line said.
  void NoteFull(std::uint32_t places, const HoldLedger& ledger);
  // A connection of `from` went for a newcomer of `newcomer`; `what` names it.
  void NoteTaken(const ClientAddressKey& from, UText<UTF8> what, const ClientAddressKey& newcomer);
  // A newcomer of `newcomer` was closed unread; `why` says why.
  void NoteRefused(const ClientAddressKey& newcomer, UText<UTF8> why);
  // A head of `client` missed its deadline (ReadingHTTPConnection.h) within a read time-out of
  // `readTimeOut` microseconds.
  void NoteHeadLate(const ClientAddressKey& client, std::int64_t readTimeOut);
  // A request of `client` that held `bytes` ended for the head memory budget of `budget` bytes.
  void NoteMemoryTaken(const ClientAddressKey& client, std::uint64_t bytes, std::uint64_t budget);

 private:
  NetworksSaid full_;
  NetworksSaid taken_;
  NetworksSaid refused_;
  NetworksSaid late_;
  NetworksSaid memory_;
  // When the table was last said full of networks holding one place each, if it was.
  bool crowdSaid_ = false;
  std::int64_t crowdSaidAt_ = 0;
};
