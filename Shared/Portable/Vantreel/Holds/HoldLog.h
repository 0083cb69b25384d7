#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Holds/NetworksSaid.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// Says on the default log ("critical") how one resource enforced its shares (HoldLedger.h), once
// for each network (an IPv4 /24, an IPv6 /32: the widest level, AddressNetworks.h) and kind of line:
//   "{resource}: took back {what} ({units} {unit}) of {victim network}, which held the most, for a
//   request of {asker network}" (said once per victim network; when both are one network, the
//   addresses: "of {victim} ({network}), ... for a request of {asker} of the same network")
//   "{resource}: refused a request of {network}: {why}" (said once per refused network)
// Each kind names 256 networks at a time, and those past them in one line for all ("... of other
// networks than the first 256 ...", NetworksSaid.h), so that ever new networks cost bounded memory
// and log; a network is named again when it comes back after a quiet spell, or an hour after it
// was named.
// Threads: any; the memory's lock is held only to look up, never while the line is written.
class HoldLog {
 public:
  explicit HoldLog(std::string resource) : resource_(std::move(resource)) {}
  HoldLog(const HoldLog&) = delete;
  HoldLog& operator=(const HoldLog&) = delete;

  // A hold of `victim` of `units` units was taken back for a request of `asker`. Never raises.
  void TakenBack(const ClientAddressKey& victim, const ClientAddressKey& asker,
                 std::string_view what, std::uint64_t units, std::string_view unit) noexcept;
  // A request of `asker` was refused for the resource's shares. Never raises.
  void Refused(const ClientAddressKey& asker, std::string_view why) noexcept;

 private:
  const std::string resource_;
  NetworksSaid takeBacks_;
  NetworksSaid refusals_;
};
