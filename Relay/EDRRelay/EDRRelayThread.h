#pragma once
#include <sys/socket.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Relay/EDRRelay/ConnectList.h"
#include "Relay/EDRRelay/EDRRequestQueue.h"
#include "Relay/EDRRelay/EDRRouteSettings.h"
#include "Relay/EDRRelay/EDRUsageCounters.h"
#include "Relay/EDRRelay/TunnelRefusalLog.h"
#include "Relay/EDRRelay/UV/AsyncPtr.h"
#include "Relay/EDRRelay/UV/LoopPtr.h"
#include "Relay/EDRRelay/UV/TimerPtr.h"
#include "Shared/Portable/Vantreel/HTTP/MultiSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Threads/Callable.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"

class EDRConnection;

// Seams of the EDR threads for the tests; production leaves them empty.
struct EDRTunnelHooks {
  // Resolves a name in place of the system's resolver, on libuv's worker threads (it may block):
  // 0 with the addresses in order, or a libuv code (UV_EAI_NONAME).
  std::function<int(const std::string& host, const std::string& port,
                    std::vector<sockaddr_storage>& addresses)>
      resolve;
  // Runs before each dial, with the address that passed the checks: a libuv code fails the attempt
  // at once; 0 dials the address, which the hook may have replaced (the test network's route).
  std::function<int(sockaddr_storage& address)> connect;
  // Runs first for every request the thread takes, with its number; may raise.
  std::function<void(std::uint32_t number)> takeRequest;
};

// One EDR thread: a queue of handed-over requests in front of a thread with its own libuv loop,
// which makes a tunnel (EDRConnection) of each, drives the proxy handshakes through libcurl's
// multi-socket interface (the multi handle made on first use), counts usage into the usage
// database every 30 s, and re-reads its route settings once a minute (CurrentClock()'s time).
// Stopping: the stop event (seen within a second) or RequestStop ends the loop; every tunnel is
// then torn down (both sockets closed, counted), queued requests are dropped (the live tunnel
// count lowered for each), the lines "{name}: starting" and "{name}: stopping" mark the thread's
// life on "critical". Failures of one request are its connection's; the thread goes on.
// Ownership: borrows the settings (copied), the stop event, the usage database, the live count and
// the refusals' log.
// Threads: QueueRequest from the server's pump, RequestStop and destruction from the owner, all
// else on the thread.
class EDRRelayThread : public EDRRequestQueue, private Callable<> {
 public:
  // Reads the route settings (raises RequirementFailure when no proxy authentication method is
  // allowed), makes the loop and its handles, starts the thread. The thread's index in the usage
  // database is the hexadecimal number at the end of the name.
  EDRRelayThread(UText<UTF8> name, const HTTPServerConfiguration& settings, Event& stopEvent,
                 std::uint32_t numQueueSlots, UsageDB& usage,
                 std::atomic<std::uint32_t>& liveTunnels, TunnelRefusalLog& refusals,
                 EDRTunnelHooks hooks = {});
  // Stops the thread when nobody did, joins it (the "debug" line "Joining {name}"), counts once
  // more into the usage database and releases the loop.
  ~EDRRelayThread() override;

  // The maker of these threads, for the EDR relay.
  static EDRRequestQueueMaker Maker(EDRTunnelHooks hooks = {});

  int QueueRequest(const SharingPtr<HTTPRequestParameters>& request) override;
  void RequestStop() noexcept override;

  // For the connections, on the thread.
  uv_loop_t* Loop() const noexcept { return loop_.get(); }
  EDRUsageCounters& Counters() noexcept { return counters_; }
  const EDRTunnelHooks& Hooks() const noexcept { return hooks_; }
  const ConnectList& Connects() const noexcept { return connects_; }
  const EDRRouteSettings& Route() const noexcept { return route_; }
  TunnelRefusalLog& Refusals() noexcept { return refusals_; }
  // The multi handle, made on first use.
  curl::MultiSocket& Proxy();
  // A connection whose handles all closed: counted and freed.
  void DeleteConnection(EDRConnection* connection) noexcept;

  // The libuv poll events for what libcurl asks to watch: readable, writable or both; 0 for a
  // removal. Watching for more than asked would wake the loop at once, again and again.
  static int CurlPollEvents(curl::SocketWatch watch) noexcept;
  // libcurl's callbacks (the proxy handshakes).
  static void CurlSockCallback(curl::Transfer transfer, int socket, curl::SocketWatch watch,
                               void* thread, void* socketData) noexcept;
  static void CurlStartTimeout(long milliseconds, void* thread) noexcept;
  static void CurlOnTimeout(uv_timer_t* timer) noexcept;
  static void CurlPerform(uv_poll_t* poll, int status, int events) noexcept;

 private:
  void Run() override;
  static void OnNewRequest(uv_async_t* handle) noexcept;
  static void OnTimer(uv_timer_t* timer) noexcept;
  void ProcessNewRequest();
  void TakeRequest(std::uint32_t number, const SharingPtr<HTTPRequestParameters>& request);
  void PeriodicStep();
  void SetProxyAuthMethods();
  // After libcurl returned from a socket action: its finished transfers and the outcomes the
  // header callback saw.
  void AfterCurlAction() noexcept;
  void TearDown() noexcept;

  const std::string name_;
  const HTTPServerConfiguration settings_;
  Event& stopEvent_;
  const std::uint32_t numQueueSlots_;
  UsageDB& usage_;
  std::atomic<std::uint32_t>& liveTunnels_;
  TunnelRefusalLog& refusals_;
  const EDRTunnelHooks hooks_;
  ConnectList connects_;
  std::atomic<bool> stopping_{false};
  std::uint32_t connectionCounter_ = 0;

  Mutex queueLock_;
  std::deque<SharingPtr<HTTPRequestParameters>> queue_;

  EDRRouteSettings route_;
  EDRUsageCounters counters_;
  UV::LoopPtr loop_;
  UV::AsyncPtr wakeUp_;
  UV::TimerPtr tick_;
  // The proxy handshakes: the transfer timer before the multi handle, which goes first.
  UV::TimerPtr transferTimer_;
  std::unique_ptr<curl::MultiSocket> multi_;
  std::map<EDRConnection*, std::unique_ptr<EDRConnection>> connections_;
  Thread thread_;
};
