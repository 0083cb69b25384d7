#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "Relay/Diagnostics/RelayStatusDocument.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

class ClientRegistrationList;
class IPAddress;
class JSONBodyBudget;

// The "relay-status" path: a child relay POSTs its relay status document (RelayStatusDocument.h),
// deflated when its "Content-Encoding" says "deflate", and the plug-in merges it into the relay
// status map, from where the task UpdateAndSendRelayStatus sends it up.
// Who may post: the sender's address must be that of a current registration flagged as a relay;
// anyone else gets 403 with an empty body before the body is read (said on "critical" once for
// each address, an IPv6 /64 as one, for the first kRefusalsKept addresses, then once that the
// others go unnamed: "Relay status from {ip} refused: no child relay is
// registered at that address (...)"), and with
// "x-tarvok-authenticating" saying whether this relay authenticates its clients: the refusal is
// no request to authenticate, so a child relay that is not known here yet does not move its roads
// to HTTPS for it (ParentAuthenticationSwitch.h). Of the document, only the
// entries of those relays and of the computers that Classify routes through one of them (kind 2
// with its ID) are kept; the others are dropped with the "debug" line "Relay status from {ip}:
// dropped {n} entries for computers not below it". This holds on plain and authenticating relays
// alike: a child relay needs no registration of its certificate to post.
// Answers, plain HTTPResponses without content type but the 413: 405 with an empty body to any
// method but "POST"; 400 with an empty body and a "debug" line naming the failure when the body is
// empty, not JSON (more values than kJSONRequestLimits allows among it), badly deflated or not a
// relay status document; 200 with an empty body once merged; 413 with the size limit's text
// (JSONBodyTooLargeAnswer), from the head before any byte of the body is read, to a body declared
// longer than 1 MiB. A body over 1 MiB of text ends as
// ReadNotificationBody ends it (the connection closed); one that finds the JSON body budget shared
// with the other plug-ins spent (JSONBodyBudget.h), or that ends without growing (HoldEnded),
// gets 503 from the plug-in base.
// Merging replaces the stored sites of each computer the document names; stored computers that it
// does not name stay. The map is locked only for the merge.
// Ownership: borrows the map, the registration list and the body budget, which outlive the
// registry. Threads:
// request threads, any number.
class IncomingRelayStatusPlugIn : public HTTPPlugIn {
 public:
  // `authenticating`: the relay runs in authenticating mode.
  IncomingRelayStatusPlugIn(MutexGuarded<RelayStatusMap>& statuses,
                            ClientRegistrationList& registrations, JSONBodyBudget& bodies,
                            bool authenticating);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  bool RequiresRegisteredComputer() const override { return false; }
  // A body longer than a JSON request takes (IsJSONBodyTooLarge): JSONBodyTooLargeAnswer.
  bool IsBodyTooLarge(const HTTPRequestParameters& request) const override;
  HTTPResponse BodyTooLargeAnswer() const override;

  // The ComputerIDs of the current relay registrations from the address (compared as IPv4 when
  // either is IPv4-mapped); empty for a sender that is no child relay.
  static std::set<std::uint64_t> ChildRelaysAt(ClientRegistrationList& registrations,
                                               const IPAddress& sender);
  // Drops the entries of computers that are neither one of the relays nor routed through one of
  // them; answers how many went.
  static std::size_t KeepEntriesBelow(ClientRegistrationList& registrations,
                                      const std::set<std::uint64_t>& relays,
                                      RelayStatusMap& statuses);

 private:
  MutexGuarded<RelayStatusMap>& statuses_;
  ClientRegistrationList& registrations_;
  // Says the refusal of a sender that is no child relay, once for each of the first
  // kRefusalsKept addresses (an IPv6 /64 counts as one, ClientAddressKey).
  void SayRefusal(const IPAddress& sender);

  static constexpr std::size_t kRefusalsKept = 256;
  JSONBodyBudget& bodies_;
  bool authenticating_;
  using Refusals = SaidOnce<ClientAddressKey>;
  // The addresses whose refusal was said; the first ones stay.
  Refusals refusalsSaid_{kRefusalsKept, Refusals::Full::kKeepFirst};
};
