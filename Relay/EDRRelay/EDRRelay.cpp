/*
 * Decides on the server's pump thread whether a parsed request becomes a tunnel, and passes the
 * accepted ones in turn to the tunnel threads' queues. Construction reads the subnets and the
 * connect list before it makes the queues. For each request, Submit runs cheap header checks, then
 * the client check, then reserves a place in liveTunnels_, and only then offers the request to a
 * queue. That counter is shared with the threads: whoever holds a request last must lower it
 * exactly once. The threads also borrow the usage database and the refusal log, so the queues have
 * to be gone before either.
 */
#include "Relay/EDRRelay/EDRRelay.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/EDRRelay/EDRDialPolicy.h"
#include "Relay/EDRRelay/SplitHostPort.h"
#include "Relay/EDRRelay/UsageDB.h"
#include "Relay/Notification/NotificationSenderCheck.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"
#include "Shared/Portable/Vantreel/Platform/OpenFileLimits.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

void LogCritical(UText<UTF8> line) {
  if (IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << line;
  }
}

// The refusal of a CONNECT to an endpoint that is not listed, by what listing it would do for the
// tunnel (EDRDialPolicy::ListingOf); the relay's own ports are the one the request came to and
// the configured one.
std::pair<TunnelRefusalLog::Refusal, std::string> NotListedRefusal(
    const HTTPRequestParameters& request, UText<UTF8> hostValue, std::uint16_t serverPort) {
  UText<UTF8> host;
  UText<UTF8> port;
  SplitHostPort(hostValue, host, port);
  UInt64 number = 0;
  // The range has to hold before the number is narrowed to 16 bits below: 65979 would otherwise
  // turn into 443 and be judged as another port. Text that is no valid decimal, and port 0, end
  // here with the plain refusal.
  if (ParseDecimal(port, number) != NumeralStatus::kValid || number == 0 || number > 65535) {
    return {TunnelRefusalLog::Refusal::kNotListed, {}};
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // Stays 0 when getsockname fails, so the policy then has only the configured port to compare
  // with.
  std::uint16_t requestPort = 0;
  if (::getsockname(request.Connection().Socket(), reinterpret_cast<sockaddr*>(&local), &length) ==
      0) {
    requestPort = EDRDialPolicy::PortOf(local);
  }
  const EDRDialPolicy policy(std::nullopt, {requestPort, serverPort}, &MachineAddresses);
  const EDRDialPolicy::Listing listing =
      policy.ListingOf(host.View(), static_cast<std::uint16_t>(number));
  switch (listing.outcome) {
    case EDRDialPolicy::Listing::Outcome::kMayOpen:
      break;
    case EDRDialPolicy::Listing::Outcome::kOnlyTheLiteral:
      return {TunnelRefusalLog::Refusal::kNotListedOnlyTheLiteral, listing.literal};
    case EDRDialPolicy::Listing::Outcome::kNever:
      return {TunnelRefusalLog::Refusal::kNotListedNever, {}};
  }
  return {TunnelRefusalLog::Refusal::kNotListed, {}};
}

}  // namespace

EDRRelay::EDRRelay(const HTTPServerConfiguration& settings, Event& stopEvent,
                   ClientRegistrationList& registrations, const EDRRequestQueueMaker& makeQueue)
    : settings_(settings),
      stopEvent_(stopEvent),
      registrations_(registrations),
      usage_(std::make_unique<UsageDB>(settings.EDR.UsageDBPath)) {
  LogCritical("EDR Relay enabled.");
  // The cap comes before StartThreads, which uses threadCount_ as its loop bound: 40 configured
  // threads give 32, 4 give 4, and 0 stays 0.
  threadCount_ = settings.EDR.NumThreads < kMaxThreads ? settings.EDR.NumThreads : kMaxThreads;
  // Every live tunnel holds the client's socket and the endpoint's, beside the server's own count.
  RaiseOpenFileLimit(RaiseOpenFileLimit(0) +
                     2 * static_cast<std::uint64_t>(settings.EDR.MaxConnections));
  ReadAllowedSubnets();
  StartThreads(makeQueue);
}

EDRRelay::~EDRRelay() {
  // The threads hold a reference to the usage database, and EDRRelayThread flushes its counters
  // once more while it is destroyed, so the database may close only after the last join.
  queues_.StopAndJoin();
  usage_.reset();
}

void EDRRelay::Queues::StopAndJoin() noexcept {
  // Two passes, because destroying a queue waits for its thread. With every stop requested first
  // the threads wind down side by side, and the joins wait about as long as the slowest one
  // instead of the sum of all.
  for (const std::unique_ptr<EDRRequestQueue>& queue : list) {
    queue->RequestStop();
  }
  for (std::unique_ptr<EDRRequestQueue>& queue : list) {
    queue.reset();
  }
  // Makes a second call harmless: the destructor of Queues runs this again after ~EDRRelay and
  // finds an empty list.
  list.clear();
}

void EDRRelay::ReadAllowedSubnets() {
  for (const UText<UTF8> entry :
       SplitTextAt(settings_.EDR.AllowedClientSubnets.Text(), ";", true)) {
    // The try block sits inside the loop so that one malformed entry costs only itself and the
    // entries after it are still read.
    try {
      allowedSubnets_.emplace_back(entry);
    } catch (const std::exception&) {
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel) << "EDR Relay: AllowedClientSubnets entry \"" << entry
                                     << "\" is not a subnet: " << DescribeCurrentException().Text();
      }
    }
  }
}

void EDRRelay::StartThreads(const EDRRequestQueueMaker& makeQueue) {
  const UText<UTF8> list = settings_.EDR.ConnectList.Text();
  if (IsLogEnabled(kDebugChannel)) {
    const bool useProxy =
        settings_.EDR.UseProxySettings && !ParentRelayConfiguration().ProxyServer().View().empty();
    LogMessage(kDebugChannel) << "serverList is : " << list << " useProxy: " << (useProxy ? 1 : 0);
  }
  // Built even when no thread will be made, so Connects() answers from the configured list in
  // either case.
  connects_.Build(list);
  if (threadCount_ == 0) {
    LogCritical("EDR Relay: NumThreads is 0, no tunnel will be made");
    return;
  }
  for (std::uint32_t i = 0; i < threadCount_; ++i) {
    // The array has room for exactly two digits and the terminator. The mask below keeps %02X at
    // two digits, so index 31 gives "EDRRelayThread1F". EDRRelayThread reads its index back from
    // these digits, so the format and that parser must change together.
    char name[sizeof "EDRRelayThread00"];
    std::snprintf(name, sizeof name, "EDRRelayThread%02X", static_cast<unsigned>(i & 0xFF));
    queues_.list.push_back(makeQueue(name, settings_, stopEvent_, settings_.EDR.NumQueueSlots,
                                     *usage_, liveTunnels_, refusals_));
  }
}

int EDRRelay::SubmitRequestToEDR(const SharingPtr<HTTPRequestParameters>& request) noexcept {
  int result = 1;
  // A failure may come after result was set, so the answer is fixed at 1 here and the server goes
  // on with the request itself.
  if (!RunAtBoundary({"EDR Relay: "}, [&] { result = Submit(request); })) {
    return 1;
  }
  return result;
}

bool EDRRelay::MayTunnel(const IPAddress& client) const {
  if (client.IsLoopback()) {
    return true;
  }
  for (const IPSubnet& subnet : allowedSubnets_) {
    if (IsAddressInSubnet(client, subnet)) {
      return true;
    }
  }
  // Asked last, and for each request anew, so a client gains or loses the right to tunnel as its
  // registration changes, while the subnets stay as read at construction.
  return registrations_.IsCurrentAddress(client);
}

int EDRRelay::Submit(const SharingPtr<HTTPRequestParameters>& request) {
  if (queues_.list.empty()) {
    return 1;
  }
  const auto host = request->Headers().Find("Host");
  if (host == request->Headers().end()) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Host header not found.";
    }
    return 1;
  }
  const UText<UTF8> hostValue = (*host).second;
  // The key is the common form in which endpoints are compared and logged. The CONNECT target
  // further down goes through the same function, so both sides are compared alike.
  const std::string key = ConnectList::KeyOf(hostValue);
  const bool found = connects_.MatchHost(hostValue) != ConnectListMatch::kNone;
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "EDRRelay::SubmitRequestToEDR: Host = " << UText<UTF8>(key)
                              << " Found = " << (found ? "true" : "false") << ".";
  }
  const UText<UTF8> method = request->Method();
  const bool isConnect = method.View() == kConnectMethod;
  const IPAddress& client = request->Connection().PeerAddress();
  if (!found) {
    // Every request the server parsed comes here: only a CONNECT asked for a tunnel.
    if (isConnect) {
      const auto [refusal, words] =
          NotListedRefusal(*request, hostValue, static_cast<std::uint16_t>(settings_.PortNumber));
      refusals_.NoteRefusal(refusal, client, key, words);
    }
    return 1;
  }
  if (!isConnect && !settings_.EDR.AllowNonConnect) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "EDR Relay: method " << method << " is not CONNECT";
    }
    return 1;
  }
  // The connect list was matched against Host alone. Without this comparison a request could name
  // a listed endpoint in Host and a different one in its target.
  if (isConnect && ConnectList::KeyOf(request->URL()) != key) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "EDR Relay: target " << request->URL() << " does not match Host";
    }
    return 1;
  }
  // The tunnel would carry TLS records that the endpoint cannot read.
  if (request->Connection().IsTLS()) {
    return 1;
  }
  if (!MayTunnel(client)) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "EDR Relay: client " << IPAddress::Format(client).Text()
                                << " may not tunnel";
    }
    if (isConnect) {
      refusals_.NoteRefusal(TunnelRefusalLog::Refusal::kClientNotAllowed, client, key);
    }
    return 1;
  }
  // Counted before the hand-over, so that the thread's lowering always comes after it; given back
  // unless the queue took the request.
  struct Reservation {
    std::atomic<std::uint32_t>& live;
    bool kept = false;
    ~Reservation() {
      if (!kept) {
        live.fetch_sub(1);
      }
    }
  } reservation{liveTunnels_};
  // fetch_add returns the count before this request. With MaxConnections 2 and two live tunnels it
  // returns 2, the count is briefly 3, and the reservation's destructor brings it back to 2. The
  // reservation must exist before this line, so that each return below it, and an exception, gives
  // the place back.
  if (liveTunnels_.fetch_add(1) >= settings_.EDR.MaxConnections) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "EDR Relay: MaxConnections reached";
    }
    return -1;
  }
  // The remainder keeps the index valid however far the turn has counted: with 3 queues, turn 7
  // picks queue 1. The list is known not to be empty from the first check.
  EDRRequestQueue& queue = *queues_.list[nextThread_ % queues_.list.size()];
  ++nextThread_;
  const int result = queue.QueueRequest(request);
  // Only 0 moves the duty to lower the count to the tunnel thread. A full queue leaves kept false,
  // as does an exception, and the place is freed on return.
  reservation.kept = result == 0;
  return result;
}
