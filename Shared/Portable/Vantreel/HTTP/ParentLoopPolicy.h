#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

class ListeningEndpoints;
struct ParentURLSetting;

// A parent URL that names this relay is no parent: a request sent there comes back into the relay,
// which forwards it again, until every request thread waits on another ("Server too busy"). The
// policy judges each request up the tree by the host and port of its URL (the port of its scheme
// when it names none; "http" and "https" alike, as the relay serves both on one port): the URL
// names this relay when an address its host resolves to (the system's resolver, as the connection
// would resolve it: literals, "localhost", names) reaches one of the relay's listening endpoints
// (ListeningEndpoints.h). Such a request is refused, with ParentURLNamesThisRelay and nothing sent,
// when one of the parent settings of the roads (kParentURLSettings) names that host and port: a
// relay whose parent is itself has no parent to send anything to. The refusal names the request's
// road: the setting whose path begins the request's for the longest stretch, else the first in the
// table's order. A URL that no parent setting names (a download's own URL of a relay that has a
// parent) goes. The first refusal for a setting's value logs on "critical" "No parent relay is
// configured: {setting} names this relay ({its URL without the user information})", once for each
// value of each setting (SaidOnce, a few values each); a value's line comes again only after the
// setting held another value (noticed when a request to another host is judged) and then that one
// again.
// Cost: a host and port is judged once and kept until the endpoints change (a few entries; the
// oldest go first), so a request to a real parent costs a parse of its URL and a look-up; a refused
// one reads the parent settings.
// Ownership: borrows the endpoints, which outlive it. Threads: any number at once; the lock is not
// held while a host is resolved or a setting read.
class ParentLoopPolicy {
 public:
  // The addresses a host resolves to; none when it does not.
  using Resolver = std::vector<IPAddress> (*)(UText<UTF8> host);

  // Without endpoints (null) nothing is refused. The resolver defaults to HostAddresses.
  explicit ParentLoopPolicy(const ListeningEndpoints* endpoints, Resolver resolve = nullptr);
  ParentLoopPolicy(const ParentLoopPolicy&) = delete;
  ParentLoopPolicy& operator=(const ParentLoopPolicy&) = delete;

  // Raises ParentURLNamesThisRelay when the URL of a request up the tree must not be sent (above).
  // A URL without a usable host or port is not judged: the request fails as it would.
  void CheckParentURL(UText<UTF8> url);

  // The host (lower case, IPv6 without brackets) and port of a URL, the port of its scheme when it
  // names none ("http" 80, "https" 443); false when it has no usable host or port.
  static bool HostAndPort(UText<UTF8> url, std::string& host, std::uint16_t& port);

  // A parent setting (kParentURLSettings) and its value as read.
  struct SettingValue {
    const ParentURLSetting* setting;
    CopiedUString<UTF8> value;
  };
  // The road of a request to the URL, by the settings read now: of the parent settings that name
  // its host and port (in any scheme), the one whose path, or other road's path
  // (ParentURLSetting::otherRoadPath), begins the URL's path for the longest stretch, else the
  // first in the table's order (a road that puts a path of its own to the parent's host, as the
  // key exchange does); none when no setting names them. Raises only for allocation.
  static std::optional<SettingValue> RoadOf(UText<UTF8> url);

 private:
  // Whether the host and port reach this relay, decided now or kept from an earlier decision.
  bool NamesThisRelay(const std::string& host, std::uint16_t port);
  // Forgets the lines logged for settings whose value changed since.
  void ForgetChangedSettings();

  struct Decision {
    std::string key;
    bool namesThisRelay = false;
  };
  struct State {
    // The endpoints' version the decisions were taken on.
    std::uint64_t endpointsVersion = 0;
    std::vector<Decision> decisions;
  };

  const ListeningEndpoints* endpoints_;
  Resolver resolve_;
  MutexGuarded<State> state_;
  // The setting's name and the value its line was said for.
  using SaidSetting = std::pair<std::string, std::string>;
  SaidOnce<SaidSetting> said_;
};
