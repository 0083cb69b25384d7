/*
 * Runs tunnels on one thread around a libuv loop. Requests arrive from another thread under
 * queueLock_, an async handle wakes the loop, and TakeRequest turns each one into an EDRConnection
 * owned by connections_. A timer looks for the stop event, flushes usage and refreshes the route.
 * For proxy handshakes libcurl names the sockets and time-outs to watch, the loop reports them
 * back through SocketAction, and AfterCurlAction then hands the outcomes to the connections.
 * Stopping ends the main uv_run, after which TearDown keeps turning the loop until no connection
 * is left.
 */
#include "Relay/EDRRelay/EDRRelayThread.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "Relay/EDRRelay/EDRConnection.h"
#include "Relay/EDRRelay/UV/OwnedHandle.h"
#include "Relay/EDRRelay/UV/UVCalls.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

constexpr std::int64_t kTickMicroseconds = 1'000'000;
// Checked only at ticks, so a refresh comes at the first tick that finds more than this time
// elapsed, not at an exact moment.
constexpr std::int64_t kRefreshMicroseconds = 60'000'000;

void Log(UText<UTF8> channel, const std::string& text) {
  ::LogLine(channel, UText<UTF8>(text.data(), text.data() + text.size()));
}

std::string Described() { return DescribeCurrentException().Text().StdString(); }

// The index of "EDRRelayThread1F": the hexadecimal digits at the end of the name.
std::uint32_t IndexOf(const std::string& name) {
  // At most two digits are taken, because the letters "ead" at the end of "Thread" are hexadecimal
  // digits too. "EDRRelayThread1F" gives 1F, which is 31; without the limit "ead1F" would be read.
  // A name without such digits gives 0.
  std::size_t digits = name.size();
  while (digits > 0 && std::isxdigit(static_cast<unsigned char>(name[digits - 1])) != 0 &&
         name.size() - digits < 2) {
    --digits;
  }
  return static_cast<std::uint32_t>(std::strtoul(name.c_str() + digits, nullptr, 16));
}

}  // namespace

EDRRelayThread::EDRRelayThread(UText<UTF8> name, const HTTPServerConfiguration& settings,
                               Event& stopEvent, std::uint32_t numQueueSlots, UsageDB& usage,
                               std::atomic<std::uint32_t>& liveTunnels, TunnelRefusalLog& refusals,
                               EDRTunnelHooks hooks)
    : name_(name.StdString()),
      settings_(settings),
      stopEvent_(stopEvent),
      numQueueSlots_(numQueueSlots),
      usage_(usage),
      liveTunnels_(liveTunnels),
      refusals_(refusals),
      hooks_(std::move(hooks)),
      counters_(usage, IndexOf(name_)) {
  connects_.Build(settings_.EDR.ConnectList.Text(), false);
  route_.Refresh(settings_);
  loop_ = UV::NewLoop();
  wakeUp_ = UV::NewAsync(loop_.get(), &EDRRelayThread::OnNewRequest, this);
  tick_ = UV::NewTimer(loop_.get(), this);
  // Unlike the async and timer handles, whose data is this thread object, the loop's data points
  // to the counters, so code that reads it must cast to EDRUsageCounters.
  loop_->data = &counters_;
  // Must stay last: Run may begin at once and uses the loop, the handles, the route and the
  // connect list without further synchronisation.
  thread_ = Thread(static_cast<Callable<>&>(*this));
}

EDRRelayThread::~EDRRelayThread() {
  // Without this the join would wait until the stop event is set.
  RequestStop();
  Log(kDebugChannel, "Joining " + name_);
  thread_.Join();
  // After the join nothing else touches the counters, and this picks up the tunnels that TearDown
  // ended.
  counters_.Flush();
  // libuv handles belong to their loop and have to be closed before it, so the loop is released
  // last.
  transferTimer_.reset();
  tick_.reset();
  wakeUp_.reset();
  loop_.reset();
}

EDRRequestQueueMaker EDRRelayThread::Maker(EDRTunnelHooks hooks) {
  // The hooks are captured by copy, so the maker does not depend on the caller's object and can
  // serve for several threads.
  return [hooks](UText<UTF8> name, const HTTPServerConfiguration& settings, Event& stopEvent,
                 std::uint32_t slots, UsageDB& usage, std::atomic<std::uint32_t>& live,
                 TunnelRefusalLog& refusals) -> std::unique_ptr<EDRRequestQueue> {
    return std::make_unique<EDRRelayThread>(name, settings, stopEvent, slots, usage, live, refusals,
                                            hooks);
  };
}

int EDRRelayThread::QueueRequest(const SharingPtr<HTTPRequestParameters>& request) {
  const CriticalSectionLock hold(queueLock_);
  // The limit covers waiting requests only, not running tunnels. With 0 slots each request is
  // refused.
  if (queue_.size() >= numQueueSlots_) {
    return -1;
  }
  queue_.push_back(request);
  // libuv may merge several sends into one callback, which is why ProcessNewRequest empties the
  // queue instead of taking one request per wake-up.
  UV::AsyncSend(wakeUp_.get());
  return 0;
}

void EDRRelayThread::RequestStop() noexcept {
  // Set before the wake-up is sent, so that the callback it causes sees the flag. The loop itself
  // is stopped on its own thread in ProcessNewRequest, because uv_async_send is the libuv call
  // that may be made from other threads.
  stopping_.store(true);
  const CriticalSectionLock hold(queueLock_);
  if (wakeUp_) {
    // The plain libuv call reports failure by its return value, which suits a function that must
    // not raise.
    uv_async_send(wakeUp_.get());
  }
}

void EDRRelayThread::Run() {
  NameCurrentThread(name_.c_str());
  Log(kCriticalChannel, name_ + ": starting");
  try {
    UV::TimerStart(tick_.get(), &EDRRelayThread::OnTimer, kTickMicroseconds);
    // Makes the multi handle ahead of the first request when the route already uses a proxy.
    // Otherwise the first call of Proxy() makes it.
    if (route_.useProxy) {
      Proxy();
    }
    uv_run(loop_.get(), UV_RUN_DEFAULT);
  } catch (...) {
    Log(kCriticalChannel, name_ + " Server Error: " + Described());
  }
  // Reached after a normal stop and after an exception alike, so tunnels and queued requests are
  // given up in both cases.
  TearDown();
  Log(kCriticalChannel, name_ + ": stopping");
}

void EDRRelayThread::TearDown() noexcept {
  uv_timer_stop(tick_.get());
  std::deque<SharingPtr<HTTPRequestParameters>> dropped;
  {
    const CriticalSectionLock hold(queueLock_);
    // Swapping keeps the lock short: the requests are released by dropped.clear() after the lock
    // is let go.
    dropped.swap(queue_);
  }
  // EDRRelay counted each request before queueing it, and no connection exists that would lower
  // the count for these. Three dropped requests lower it by 3.
  liveTunnels_.fetch_sub(static_cast<std::uint32_t>(dropped.size()));
  dropped.clear();
  // A copy of the pointers, because DeleteConnection erases from connections_ and would invalidate
  // the iterator if a cleanup led to it.
  std::vector<EDRConnection*> open;
  for (const auto& entry : connections_) {
    open.push_back(entry.first);
  }
  for (EDRConnection* connection : open) {
    connection->CleanupConnection();
  }
  // Until every connection closed its handles and was counted; a resolution still running ends
  // first.
  while (!connections_.empty()) {
    // UV_RUN_ONCE waits for an event when none is ready, so this loop does not spin while handles
    // close.
    uv_run(loop_.get(), UV_RUN_ONCE);
  }
  multi_.reset();
}

curl::MultiSocket& EDRRelayThread::Proxy() {
  if (!multi_) {
    Log(kCriticalChannel, name_ + ": initialize multihandle");
    // The timer is made before the multi handle, since CurlStartTimeout arms it as soon as libcurl
    // asks for a time-out.
    transferTimer_ = UV::NewTimer(loop_.get(), this);
    multi_ = std::make_unique<curl::MultiSocket>(&EDRRelayThread::CurlSockCallback,
                                                 &EDRRelayThread::CurlStartTimeout, this);
  }
  return *multi_;
}

void EDRRelayThread::DeleteConnection(EDRConnection* connection) noexcept {
  Log(kDebugChannel, std::to_string(connection->Number()) + ": DeleteConnection");
  // The byte counts are read before the erase, which destroys the connection. The pointer must not
  // be used after that.
  counters_.TunnelEnded(connection->ClientBytes(), connection->ServerBytes());
  // The counterpart of the reservation in EDRRelay::Submit, for requests that became a connection.
  // Those that did not are lowered by Unclaimed or TearDown.
  liveTunnels_.fetch_sub(1);
  connections_.erase(connection);
  try {
    counters_.FlushIfDue();
  } catch (...) {
    Log(kCriticalChannel, "EDR usage: " + Described());
  }
}

// ---- Requests

void EDRRelayThread::OnNewRequest(uv_async_t* handle) noexcept {
  auto* thread = static_cast<EDRRelayThread*>(handle->data);
  if (thread == nullptr) {
    return;
  }
  // An exception must not unwind through libuv's C frames, so the callbacks of this class catch
  // everything themselves.
  try {
    thread->ProcessNewRequest();
  } catch (...) {
    Log(kCriticalChannel, "EDRRelayThread::OnNewRequest" + Described());
  }
}

void EDRRelayThread::ProcessNewRequest() {
  // One wake-up may stand for several requests. With three queued, three passes take them and the
  // fourth finds the queue empty and returns. The stop event is polled only when the wake-up found
  // nothing at all, while stopping_ counts on any empty queue; requests still queued are therefore
  // taken before the loop stops.
  for (bool took = false;; took = true) {
    SharingPtr<HTTPRequestParameters> request;
    {
      const CriticalSectionLock hold(queueLock_);
      if (queue_.empty()) {
        if ((!took && stopEvent_.Wait(0)) || stopping_.load()) {
          uv_stop(loop_.get());
        }
        return;
      }
      request = queue_.front();
      queue_.pop_front();
    }
    const std::uint32_t number = ++connectionCounter_;
    try {
      // Runs outside the lock, so the server's pump can go on queueing while a tunnel is set up.
      TakeRequest(number, request);
    } catch (...) {
      // This request's tunnel is given up (its client's connection closed); the others go on.
      Log(kCriticalChannel, "EDRRelayThread::ProcessNewRequest " + Described());
    }
  }
}

void EDRRelayThread::TakeRequest(std::uint32_t number,
                                 const SharingPtr<HTTPRequestParameters>& request) {
  // Lowers the live count if anything fails before the connection is in connections_, such as the
  // hook or the constructor. From then on DeleteConnection does it, and claimed prevents a second
  // lowering.
  struct Unclaimed {
    EDRRelayThread& thread;
    bool claimed = false;
    ~Unclaimed() {
      if (!claimed) {
        thread.liveTunnels_.fetch_sub(1);
      }
    }
  } unclaimed{*this};
  if (hooks_.takeRequest) {
    hooks_.takeRequest(number);
  }
  if (IsLogEnabled(kDebugChannel)) {
    Log(kDebugChannel, std::to_string(number) + ": " +
                               IPAddress::Format(request->Connection().PeerAddress()).Text().StdString() +
                               " " + request->Method().StdString() + " " +
                               request->URL().StdString());
  }
  const ConnectListMatch match = connects_.MatchHost(request->Headers().FindFirst("Host"));
  auto made = std::make_unique<EDRConnection>(*this, number, request, route_, match);
  // Taken before the move below, which leaves made empty.
  EDRConnection* connection = made.get();
  connections_.emplace(connection, std::move(made));
  unclaimed.claimed = true;
  counters_.TunnelBegun();
  counters_.FlushIfDue();
  Log(kDebugChannel, std::to_string(number) + ": EDRRelayThread::ProcessNewRequest conn: " +
                             std::to_string(reinterpret_cast<std::uintptr_t>(connection)));
  try {
    connection->Start();
  } catch (...) {
    // The connection is already in the map, so it is taken down by its own cleanup instead of
    // being erased here. The exception goes on to ProcessNewRequest, which logs it and continues
    // with the next request.
    connection->CleanupConnection();
    throw;
  }
}

// ---- The one-second step

void EDRRelayThread::OnTimer(uv_timer_t* timer) noexcept {
  auto* thread = static_cast<EDRRelayThread*>(timer->data);
  if (thread == nullptr) {
    return;
  }
  try {
    thread->PeriodicStep();
  } catch (...) {
    Log(kCriticalChannel, "EDRRelayThread::OnTimer " + Described());
  }
}

void EDRRelayThread::PeriodicStep() {
  // Returns before Again exists, so the tick is not armed once more when the loop is to end.
  if (stopEvent_.Wait(0)) {
    uv_stop(loop_.get());
    return;
  }
  // Each tick arms the next one, and doing so in a destructor keeps the ticks coming when the
  // flush or the refresh raises. Without a further tick the stop event would go unnoticed until a
  // wake-up.
  struct Again {
    EDRRelayThread& thread;
    ~Again() {
      if (!thread.stopping_.load()) {
        // A destructor that lets an exception out ends the process, so a failed start is logged
        // here.
        try {
          UV::TimerStart(thread.tick_.get(), &EDRRelayThread::OnTimer, kTickMicroseconds);
        } catch (...) {
          Log(kCriticalChannel, "EDRRelayThread::OnTimer " + Described());
        }
      }
    }
  } again{*this};
  counters_.FlushIfDue();
  const std::int64_t since = CurrentClock().WallMicroseconds() - route_.lastRefresh;
  if (since > kRefreshMicroseconds) {
    SetProxyAuthMethods();
  }
}

void EDRRelayThread::SetProxyAuthMethods() { route_.Refresh(settings_); }

// ---- libcurl

int EDRRelayThread::CurlPollEvents(curl::SocketWatch watch) noexcept {
  switch (watch) {
    case curl::SocketWatch::kIn:
      return UV_READABLE;
    case curl::SocketWatch::kOut:
      return UV_WRITABLE;
    case curl::SocketWatch::kInOut:
      return UV_READABLE | UV_WRITABLE;
    case curl::SocketWatch::kRemove:
      break;
  }
  return 0;
}

void EDRRelayThread::CurlSockCallback(curl::Transfer transfer, int socket, curl::SocketWatch watch,
                                      void* data, void* socketData) noexcept {
  auto* thread = static_cast<EDRRelayThread*>(data);
  // The connection comes from the transfer's private data, while socketData is whatever Assign
  // stored for this socket, and is null for a socket libcurl has not had assigned yet.
  auto* connection = static_cast<EDRConnection*>(curl::MultiSocket::PrivateData(transfer));
  if (connection == nullptr) {
    return;
  }
  try {
    Log(kDebugChannel, std::to_string(connection->Number()) +
                               ": CurlSockCallback socket: " + std::to_string(socket) +
                               " action: " + std::to_string(static_cast<int>(watch)));
    switch (watch) {
      case curl::SocketWatch::kIn:
      case curl::SocketWatch::kOut:
      case curl::SocketWatch::kInOut:
        // A poll handle watches one descriptor. A new one is needed for a socket seen for the
        // first time, and also when libcurl moves the transfer to another socket, say from 12 to
        // 15.
        if (socketData == nullptr || connection->Poll() == nullptr ||
            connection->CurlSocket() != socket) {
          connection->CurlInitPoll(socket);
          try {
            thread->Proxy().Assign(socket, connection->Poll());
          } catch (...) {
            Log(kDebugChannel, std::to_string(connection->Number()) +
                                       ": CurlSockCallback CURL gets non-OK code!");
          }
        }
        // Starting a poll that already runs replaces its events, so a change from reading to
        // writing needs no stop in between.
        UV::PollStart(connection->Poll(), CurlPollEvents(watch), &EDRRelayThread::CurlPerform);
        return;
      case curl::SocketWatch::kRemove:
        if (socketData != nullptr) {
          connection->StopCurlPoll();
        }
        return;
    }
  } catch (...) {
    Log(kCriticalChannel,
            std::to_string(connection->Number()) + ": cURL socket failure: " + Described());
    // The exception cannot pass through libcurl, so it is recorded as an outcome with code -1 that
    // is not a time-out.
    connection->NoteCurlDone(-1, false);
  }
}

void EDRRelayThread::CurlStartTimeout(long milliseconds, void* data) noexcept {
  auto* thread = static_cast<EDRRelayThread*>(data);
  try {
    // libcurl passes -1 to have the timer removed.
    if (milliseconds < 0) {
      UV::TimerStop(thread->transferTimer_.get());
      return;
    }
    // Never from inside libcurl's own call: a time-out of 0 is due at the loop's next turn.
    UV::TimerStart(thread->transferTimer_.get(), &EDRRelayThread::CurlOnTimeout,
                   static_cast<std::int64_t>(milliseconds) * 1000);
  } catch (...) {
    Log(kCriticalChannel, "cURL failure: " + Described());
  }
}

void EDRRelayThread::CurlOnTimeout(uv_timer_t* timer) noexcept {
  auto* thread = static_cast<EDRRelayThread*>(timer->data);
  if (thread == nullptr || !thread->multi_) {
    return;
  }
  try {
    // kSocketTimeout stands in place of a socket and tells libcurl that its time has run out, so
    // it handles the transfers that are due.
    const int running = thread->multi_->SocketAction(curl::kSocketTimeout, 0);
    Log(kDebugChannel, "CurlOnTimeout: running_handles: " + std::to_string(running));
  } catch (...) {
    Log(kCriticalChannel, "cURL timeout failure: " + Described());
  }
  thread->AfterCurlAction();
}

void EDRRelayThread::CurlPerform(uv_poll_t* poll, int /*status*/, int events) noexcept {
  auto* connection = static_cast<EDRConnection*>(poll->data);
  if (connection == nullptr) {
    return;
  }
  EDRRelayThread& thread = connection->Owner();
  uv_timer_stop(thread.transferTimer_.get());
  if (connection->IsCurlDone()) {
    return;
  }
  // Copied so that the log lines after the socket action do not need the connection.
  const std::uint32_t number = connection->Number();
  try {
    // Translates libuv's bits to libcurl's. When libuv reports an error no event bit is set and
    // the result is 0, for which libcurl checks the socket's state itself.
    const int selected = ((events & UV_READABLE) != 0 ? curl::kSelectIn : 0) |
                         ((events & UV_WRITABLE) != 0 ? curl::kSelectOut : 0);
    const int running = thread.multi_->SocketAction(connection->CurlSocket(), selected);
    Log(kDebugChannel,
            std::to_string(number) + ": CurlPerform: running_handles: " + std::to_string(running));
  } catch (...) {
    Log(kCriticalChannel, std::to_string(number) + ": proxy failure: " + Described());
  }
  thread.AfterCurlAction();
}

void EDRRelayThread::AfterCurlAction() noexcept {
  if (!multi_) {
    return;
  }
  try {
    // First only records the results. The connections act on them in the last loop, once libcurl's
    // list of finished transfers has been read to its end.
    for (const curl::DoneTransfer& done : multi_->TakeDone()) {
      auto* connection = static_cast<EDRConnection*>(curl::MultiSocket::PrivateData(done.transfer));
      if (connection != nullptr) {
        connection->NoteCurlDone(done.code, done.IsTimeout());
      }
    }
  } catch (...) {
    Log(kCriticalChannel, "cURL failure: " + Described());
  }
  // Scans all connections, not just the finished transfers, because an outcome can also be known
  // before its transfer is done. The pointers are collected first, since acting on an outcome may
  // change connections_.
  std::vector<EDRConnection*> decided;
  for (const auto& entry : connections_) {
    if (entry.first->HasCurlOutcome()) {
      decided.push_back(entry.first);
    }
  }
  for (EDRConnection* connection : decided) {
    connection->AfterCurlAction();
  }
}
