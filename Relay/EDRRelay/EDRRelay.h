#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Relay/EDRRelay/ConnectList.h"
#include "Relay/EDRRelay/EDRRequestQueue.h"
#include "Relay/EDRRelay/TunnelRefusalLog.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"

class ClientRegistrationList;
class Event;
class HTTPServerConfiguration;
class UsageDB;

// The EDR relay: lets endpoint-detection agents below the relay tunnel, through the relay's
// ordinary HTTP port, to the endpoints of the ConnectList setting. The relay's HTTP server offers
// it every request it has parsed (its FilterRequest, on the pump thread); a request it takes leaves
// the server with its connection for one of up to 32 EDR threads (EDRRequestQueue), which tunnels
// it. Settings are the EDR settings of the server's configuration, read once.
// Who may tunnel: a CONNECT (any method with AllowNonConnect) whose target names the same endpoint
// as its Host, on a plain connection (never TLS), from 127.0.0.1 or ::1, an address in
// AllowedClientSubnets or the address of a current registration, while fewer than MaxConnections
// tunnels are live. Nobody else reaches the endpoints through the relay.
// Ownership: borrows the settings, the stop event and the registration list, which outlive it;
// owns the usage database ("Usage.db" by default) and the queues. Threads: made and destroyed on
// the thread that owns the server; SubmitRequestToEDR runs on the server's pump thread only.
class EDRRelay {
 public:
  // The most threads made, whatever NumThreads says.
  static constexpr std::uint32_t kMaxThreads = 32;

  // Opens the usage database (UsageDBPath), writes "EDR Relay enabled." on "critical", raises the
  // soft open-file limit by 2 x the EDR MaxConnections (each tunnel holds two descriptors the
  // server does not count), builds the connect list (the "debug" line "serverList is : {list}
  // useProxy: {0|1}" first), and makes min(NumThreads, 32) queues "EDRRelayThread00" ... (a
  // NumThreads that does not fit 32 bits unsigned, as -1, gives 32). NumThreads 0 makes none and
  // writes "EDR Relay: NumThreads is 0, no tunnel will be made" on "critical". An entry of
  // AllowedClientSubnets that is not a subnet is skipped with a "critical" line. Raises what the
  // maker raises (the queues made so far are stopped and joined).
  EDRRelay(const HTTPServerConfiguration& settings, Event& stopEvent,
           ClientRegistrationList& registrations, const EDRRequestQueueMaker& makeQueue);
  // Stops every queue, then joins them in order (destroying each), then closes the usage database.
  ~EDRRelay();
  EDRRelay(const EDRRelay&) = delete;
  EDRRelay& operator=(const EDRRelay&) = delete;

  // The hand-over. 0: the request and its connection now belong to the queue of the next thread in
  // turn (the turn moves on for every request offered to a queue, taken or not); -1: that queue is
  // full, or MaxConnections tunnels are live ("debug" "EDR Relay: MaxConnections reached"); 1: not
  // for the EDR relay, and the server goes on with it as usual. Checks, in order, each refusal a
  // "debug" line: a "Host" header ("Host header not found."); its value within
  // ConnectList::kMaxHostBytes and on the connect list ("EDRRelay::SubmitRequestToEDR: Host =
  // {host}:{port} Found = {true|false}."); the method ("EDR Relay: method {m} is not CONNECT"); a
  // CONNECT target with the Host's endpoint ("EDR Relay: target {t} does not match Host"); a
  // plain connection; the client ("EDR Relay: client {ip} may not tunnel"); MaxConnections. With
  // no thread the answer is 1. A CONNECT refused for its endpoint (not on the connect list) or its
  // client is said on "critical" too, once for each endpoint (TunnelRefusalLog.h). A failure on
  // the way is the "critical" line "EDR Relay: {message}" and 1. Never raises.
  int SubmitRequestToEDR(const SharingPtr<HTTPRequestParameters>& request) noexcept;

  const ConnectList& Connects() const noexcept { return connects_; }
  // The tunnels live now.
  std::uint32_t LiveTunnels() const noexcept { return liveTunnels_.load(); }

 private:
  int Submit(const SharingPtr<HTTPRequestParameters>& request);
  bool MayTunnel(const IPAddress& client) const;
  void ReadAllowedSubnets();
  void StartThreads(const EDRRequestQueueMaker& makeQueue);

  // The queues in creation order; going, it stops them all, then destroys (joins) them in order,
  // also when the constructor fails half-way.
  struct Queues {
    Queues() = default;
    Queues(const Queues&) = delete;
    Queues& operator=(const Queues&) = delete;
    ~Queues() { StopAndJoin(); }
    void StopAndJoin() noexcept;
    std::vector<std::unique_ptr<EDRRequestQueue>> list;
  };

  const HTTPServerConfiguration& settings_;
  Event& stopEvent_;
  ClientRegistrationList& registrations_;
  std::unique_ptr<UsageDB> usage_;
  ConnectList connects_;
  std::vector<IPSubnet> allowedSubnets_;
  std::uint32_t threadCount_ = 0;
  // The pump thread's turn; wraps.
  std::uint32_t nextThread_ = 0;
  std::atomic<std::uint32_t> liveTunnels_{0};
  TunnelRefusalLog refusals_;
  // After the usage database and the refusals, which the threads use: they go first.
  Queues queues_;
};
