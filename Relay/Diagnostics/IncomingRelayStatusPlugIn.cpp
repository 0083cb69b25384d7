/*
 * Takes in the status documents that child relays post and merges them into a map shared with the
 * rest of the relay. HandleRequest checks the method, then looks up which relays are registered at
 * the sender's address, and goes on to the body when there is at least one. The document is parsed
 * into a local map, stripped of computers that do not belong below those relays, and moved into
 * the shared map under its lock. A step that fails sends its own answer and ends the request, or
 * lets the exception pass to the plug-in base.
 */
#include "Relay/Diagnostics/IncomingRelayStatusPlugIn.h"

#include <optional>
#include <string>

#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/Notification/Errors.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

void Answer(HTTPPlugInInterface& interface, std::int32_t status) {
  SendHTTPResponse(interface.ResponseReceiver(), HTTPResponse(status, UText<UTF8>()));
}

// The 400 to a body that is not a relay status document, inside the handler that caught it.
void Refuse(HTTPPlugInInterface& interface, UText<UTF8> sender) {
  // The channel is tested first so that the description of the exception is not built when nobody
  // would see it.
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Relay status from " << sender
                              << " refused: " << DescribeCurrentException();
  }
  Answer(interface, 400);
}

// The document of the request, or nothing after a 400 for a body that is not one. The failures of
// the connection, of the size limit and of the body budget pass.
std::optional<RelayStatusMap> ReadDocument(HTTPPlugInInterface& interface, UText<UTF8> sender,
                                           JSONBodyBudget& bodies) {
  // Leaving this block destroys the share before a handler runs, so the 400 is sent after the
  // share is gone. A half-filled map is dropped with it. An exception type not listed below is not
  // answered here, so a new parse failure needs its own handler to give a 400.
  try {
    RelayStatusMap read;
    // The tree goes with the statement, before the share.
    JSONBodyShare share(bodies, interface.ClientAddress(),
                        &interface.RequestParameters().HoldEnd());
    ReadRelayStatusDocument(ReadNotificationBody(interface, kJSONRequestLimits, share), read);
    return read;
  } catch (const NoJSONValue&) {
    Refuse(interface, sender);
  } catch (const InvalidJSON&) {
    Refuse(interface, sender);
  } catch (const DataOverflow&) {
    Refuse(interface, sender);
  } catch (const ZlibError&) {
    Refuse(interface, sender);
  } catch (const JSONTypeMismatch&) {
    Refuse(interface, sender);
  } catch (const NoSuchJSONValue&) {
    Refuse(interface, sender);
  } catch (const NumeralTooLarge&) {
    Refuse(interface, sender);
  }
  return std::nullopt;
}

}  // namespace

IncomingRelayStatusPlugIn::IncomingRelayStatusPlugIn(MutexGuarded<RelayStatusMap>& statuses,
                                                     ClientRegistrationList& registrations,
                                                     JSONBodyBudget& bodies,
                                                     bool authenticating)
    : HTTPPlugIn("relay-status", true),
      statuses_(statuses),
      registrations_(registrations),
      bodies_(bodies),
      authenticating_(authenticating) {
  // ReadDocument does not catch these two, so they reach the base class, which looks up the answer
  // registered here.
  FailureAnswers().Register<JSONBodyBudgetSpent>(FailureClass::kBusy);
  FailureAnswers().Register<HoldEnded>(FailureClass::kBusy);
}

void IncomingRelayStatusPlugIn::SayRefusal(const IPAddress& sender) {
  const ClientAddressKey key = ClientAddressKey::Of(sender);
  // The answer of Hear decides whether a line is written, so repeated posts from one address stay
  // quiet. With 256 addresses kept, that makes at most 256 naming lines and one closing line.
  switch (refusalsSaid_.Hear(key)) {
    case Refusals::Heard::kFirst:
      LogLine(kCriticalChannel,
              UText<UTF8>("Relay status from " + key.Text().Text().StdString() +
                          " refused: no child relay is registered at that address (a child relay "
                          "is known here once its own client's registration has gone through "
                          "this relay up to the top of the tree)"));
      return;
    case Refusals::Heard::kFirstRefused:
      // Senders of ever new addresses would write a line per post: the rest go unnamed.
      LogLine(kCriticalChannel, UText<UTF8>("Relay status refused from more than " +
                                            std::to_string(kRefusalsKept) +
                                            " addresses: the others are not named"));
      return;
    case Refusals::Heard::kAgain:
    case Refusals::Heard::kRefused:
      return;
  }
}

std::set<std::uint64_t> IncomingRelayStatusPlugIn::ChildRelaysAt(
    ClientRegistrationList& registrations, const IPAddress& sender) {
  // Both sides are unmapped on copies, since the same IPv4 address may be written plainly in one
  // place and in IPv4-mapped IPv6 form in the other, and the two would not compare equal. Several
  // relays can share an address, so the result is a set and the sender counts as all of them.
  IPAddress wanted = sender;
  wanted.UnmapIPv4();
  std::set<std::uint64_t> relays;
  for (const RegistrationEntry& entry : registrations.CurrentRegistrationEntries()) {
    IPAddress registered = entry.ipAddress;
    registered.UnmapIPv4();
    if (entry.isRelay && registered == wanted) {
      relays.insert(entry.computerID);
    }
  }
  return relays;
}

std::size_t IncomingRelayStatusPlugIn::KeepEntriesBelow(ClientRegistrationList& registrations,
                                                        const std::set<std::uint64_t>& relays,
                                                        RelayStatusMap& statuses) {
  std::size_t dropped = 0;
  // The loop header does not advance, because erase already returns the entry after the removed
  // one. With relays {7}, entry 7 stays as a relay itself, entry 20 stays if it is routed through
  // 7, and entry 31 routed through 9 is erased and counted.
  for (auto entry = statuses.begin(); entry != statuses.end();) {
    bool below = relays.contains(entry->first);
    if (!below) {
      const NotificationRoute route = registrations.Classify(entry->first);
      // The kind is tested before the ID, so an ID that comes with another kind of route is not
      // taken for a relay.
      below = route.kind == NotificationRoute::kRouteChildRelay && relays.contains(route.computerID);
    }
    if (below) {
      ++entry;
    } else {
      entry = statuses.erase(entry);
      ++dropped;
    }
  }
  return dropped;
}

bool IncomingRelayStatusPlugIn::IsBodyTooLarge(const HTTPRequestParameters& request) const {
  // Uses the same limits as the reading in ReadDocument, so the declared length and the body
  // itself are measured alike.
  return IsJSONBodyTooLarge(request, kJSONRequestLimits);
}

HTTPResponse IncomingRelayStatusPlugIn::BodyTooLargeAnswer() const {
  return JSONBodyTooLargeAnswer();
}

void IncomingRelayStatusPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  if (interface->RequestParameters().Method() != UText<UTF8>("POST")) {
    Answer(*interface, 405);
    return;
  }
  const IPAddress& peer = interface->RequestParameters().Connection().PeerAddress();
  const CopiedUString<UTF8> sender(IPAddress::Format(peer).Text());
  const std::set<std::uint64_t> relays = ChildRelaysAt(registrations_, peer);
  if (relays.empty()) {
    SayRefusal(peer);
    HTTPResponse refusal(403, UText<UTF8>());
    refusal.AddHeader(kAuthenticatingHeader, authenticating_ ? "true" : "false");
    SendHTTPResponse(interface->ResponseReceiver(), refusal);
    return;
  }
  std::optional<RelayStatusMap> read = ReadDocument(*interface, sender.Text(), bodies_);
  // An empty result means that ReadDocument has already sent the 400, so nothing more may be
  // answered here.
  if (!read.has_value()) {
    return;
  }
  const std::size_t dropped = KeepEntriesBelow(registrations_, relays, *read);
  if (dropped != 0 && IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Relay status from " << sender << ": dropped " << dropped
                              << " entries for computers not below it";
  }
  {
    // The lock covers the whole loop, so another holder of the lock sees the document merged
    // entirely or not at all. The surrounding block releases it before the answer is sent, which
    // keeps a slow connection from holding up the map. The sites are moved, as the local map is
    // not used again.
    const auto statuses = statuses_.Lock();
    for (auto& [computerID, sites] : *read) {
      (*statuses)[computerID] = std::move(sites);
    }
  }
  Answer(*interface, 200);
}
