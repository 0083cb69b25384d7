/*
 * Carries one client's tunnel from its parsed request to the last byte. Direct and parent routes
 * go from name resolution through an address filter to the connect attempts; the proxy route
 * leaves the handshake to libcurl and then takes over its socket. Both ways meet in OpenTunnel,
 * which sends the opening bytes, after which reads and writes alternate in each direction.
 * Callbacks find the connection through the data pointer of their handle or request.
 * CleanupConnection begins the teardown, and DeleteIfDone gives the object up only when no handle,
 * resolution or connect is outstanding.
 */
#include "Relay/EDRRelay/EDRConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Relay/EDRRelay/EDRAnswers.h"
#include "Relay/EDRRelay/EDRDialPolicy.h"
#include "Relay/EDRRelay/EDRRelayThread.h"
#include "Relay/EDRRelay/EDRRouteSettings.h"
#include "Relay/EDRRelay/EDRUsageCounters.h"
#include "Relay/EDRRelay/ProxyStatusLine.h"
#include "Relay/EDRRelay/SplitHostPort.h"
#include "Relay/EDRRelay/UV/Errors.h"
#include "Relay/EDRRelay/UV/OwnedHandle.h"
#include "Relay/EDRRelay/UV/UVCalls.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"

// One write in flight. libuv uses the request and the bytes until OnWriteDone, so they must
// outlive the call that started the write; the job is on the heap for that and is freed in
// OnWrite.
struct EDRConnection::WriteJob {
  uv_write_t request{};
  EDRConnection* connection = nullptr;
  EDRStream* target = nullptr;
  // Bytes read from the peer (malloc'd), freed with the job.
  char* readBytes = nullptr;
  // Bytes made up for this write, such as a request head. Empty when the bytes belong to a
  // constant, to the request's body or to readBytes.
  std::string text;
  AfterWrite after = AfterWrite::kForward;
  ~WriteJob() { std::free(readBytes); }
};

namespace {

void Log(UText<UTF8> channel, const std::string& text) {
  ::LogLine(channel, UText<UTF8>(text.data(), text.data() + text.size()));
}

std::string Described() { return DescribeCurrentException().Text().StdString(); }

std::string AddressText(const sockaddr_storage& address) {
  // Zeroed first, so a conversion that fails yields an empty text. The size is enough for IPv6 and
  // so for IPv4.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(&address), text, sizeof text);
  } else {
    uv_ip4_name(reinterpret_cast<const sockaddr_in*>(&address), text, sizeof text);
  }
  return text;
}

// The port a socket is bound to.
std::uint16_t LocalPortOf(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // A failure here throws out of the constructor's initialiser list, so no connection exists
  // without the port that the dial policy needs.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw UV::Error(uv_translate_sys_error(errno));
  }
  return EDRDialPolicy::PortOf(address);
}

// Turns "[::1]" into "::1", the form in which a resolver takes a literal IPv6 address. The size
// test comes first because front and back may not be called on an empty string.
std::string WithoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

// Fixes the route and the host to connect to for the connection's whole life. A proxy wins over
// everything; otherwise the route is direct when the settings say so or when there is no parent.
// The time-out is widened before it is multiplied: 5000 seconds make 5,000,000,000, more than 32
// bits hold.
EDRConnection::EDRConnection(EDRRelayThread& thread, std::uint32_t number,
                             const SharingPtr<HTTPRequestParameters>& request,
                             const EDRRouteSettings& route, ConnectListMatch match)
    : thread_(thread),
      number_(number),
      request_(request),
      route_(route.useProxy                      ? EDRRoute::kProxy
             : route.direct || !route.haveParent ? EDRRoute::kDirect
                                                 : EDRRoute::kParent),
      match_(match),
      clientAddress_(request->Connection().PeerAddress()),
      ownPorts_{LocalPortOf(request->Connection().Socket()), route.serverPort},
      inactivityTimeout_(static_cast<std::uint64_t>(route.inactivityTimeoutSeconds) * 1'000'000),
      proxyAuthMethods_(route.proxyAuthMethods) {
  client_.peer = &server_;
  server_.peer = &client_;
  // The head was read before this object existed, so its bytes are counted here, once. The
  // buffered body is added in SendBufferedBody.
  client_.byteCount = request_->HeadBytes();
  isConnect_ = request_->Method().View() == kConnectMethod.View();
  UText<UTF8> host;
  UText<UTF8> port = "80";
  // The endpoint comes from the Host header, not from the request's URL. Without a port in it, 80
  // stays.
  SplitHostPort(request_->Headers().FindFirst("Host"), host, port);
  targetHost_ = host.StdString();
  targetPort_ = port.StdString();
  if (route_ == EDRRoute::kParent) {
    UText<UTF8> parentHost;
    // A parent configured without a port is dialled on the endpoint's port: for a Host of
    // "b.example:8443" that is 8443.
    UText<UTF8> parentPort = port;
    const UText<UTF8> parent(route.parentServer.data(),
                             route.parentServer.data() + route.parentServer.size());
    SplitHostPort(parent, parentHost, parentPort);
    connectHost_ = parentHost.StdString();
    connectPort_ = parentPort.StdString();
  } else if (route_ == EDRRoute::kProxy) {
    // On this route the name serves the log only, since libcurl gets the whole proxy address.
    // Without a colon, find returns npos and substr keeps everything.
    connectHost_ = route.proxyAddress.substr(0, route.proxyAddress.find(':'));
  } else {
    connectHost_ = targetHost_;
    connectPort_ = targetPort_;
  }
}

EDRConnection::~EDRConnection() {
  // Reached with a transfer only when CleanupConnection did not run first, as that clears
  // transfer_.
  if (transfer_ != nullptr) {
    StopCurlPoll();
    thread_.Proxy().Remove(transfer_);
  }
  LogDebug("Closed; client bytes = " + std::to_string(client_.byteCount) +
           ", server bytes = " + std::to_string(server_.byteCount));
}

std::string EDRConnection::LinePrefix() const { return std::to_string(number_) + ": "; }

void EDRConnection::LogDebug(const std::string& text) const {
  // Tested before the prefix is joined, so a disabled channel costs no further string.
  if (IsLogEnabled(kDebugChannel)) {
    Log(kDebugChannel, LinePrefix() + text);
  }
}

void EDRConnection::LogCritical(const std::string& text) const {
  Log(kCriticalChannel, LinePrefix() + text);
}

void EDRConnection::Start() {
  timer_ = UV::AllocateHandleOf<uv_timer_t>();
  const int result = uv_timer_init(thread_.Loop(), timer_);
  if (result != 0) {
    // The handle was never initialised, so it is freed directly; uv_close is only for handles the
    // loop knows.
    UV::FreeUnusedHandle(reinterpret_cast<uv_handle_t*>(timer_));
    timer_ = nullptr;
    LogCritical("Failed to set connection activity timeout");
    throw UV::Error(result);
  }
  timer_->data = this;
  // Raised only after a successful init, because each counted handle is taken off again by its
  // close callback. An uncounted or doubly counted one would free the object too early or never.
  ++openHandles_;
  // Started before the route is chosen, so the limit also covers name resolution and the proxy
  // handshake.
  StartTimer();
  switch (route_) {
    case EDRRoute::kProxy:
      SetupProxyCurl();
      // Nothing is resolved here on this route. The next steps come from CurlInitPoll, the header
      // callback, NoteCurlDone and AfterCurlAction.
      return;
    case EDRRoute::kDirect:
      LogDebug("Resolving target server " + targetHost_ + ":" + targetPort_);
      break;
    case EDRRoute::kParent:
      LogDebug("Resolving parent relay " + connectHost_ + ":" + connectPort_);
      break;
  }
  Resolve(connectHost_, connectPort_);
}

// ---- Time-out

void EDRConnection::StartTimer() {
  // Once cleanup has begun the timer handle is closing and must not be started again.
  if (timer_ != nullptr && !cleanupStarted_) {
    UV::TimerStart(timer_, &EDRConnection::OnTimer, static_cast<std::int64_t>(inactivityTimeout_));
  }
}

void EDRConnection::StopTimer() noexcept {
  if (timer_ != nullptr && uv_is_closing(reinterpret_cast<uv_handle_t*>(timer_)) == 0) {
    uv_timer_stop(timer_);
  }
}

void EDRConnection::OnTimer(uv_timer_t* timer) noexcept {
  auto* connection = static_cast<EDRConnection*>(timer->data);
  if (connection != nullptr) {
    connection->LogDebug("Connection timed out");
    // A timed-out tunnel is closed without an HTTP answer.
    connection->CleanupConnection();
  }
}

// ---- Resolution and connecting

void EDRConnection::Resolve(const std::string& host, const std::string& port) {
  // Set before the request is queued. While it is true DeleteIfDone keeps the object, which holds
  // the request that libuv is using.
  nameResolution_ = true;
  if (thread_.Hooks().resolve) {
    resolverRequest_.data = this;
    const int result = uv_queue_work(thread_.Loop(), &resolverRequest_, &EDRConnection::OnResolverWork,
                                     &EDRConnection::OnResolverDone);
    if (result != 0) {
      // No callback follows a request that was not queued, so the flag must fall here or the
      // object would wait for one forever.
      nameResolution_ = false;
      throw UV::Error(result);
    }
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address several times, once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addressRequest_.data = this;
  // A local copy is enough, because uv_getaddrinfo copies the name, the port and the hints before
  // it returns.
  const std::string node = WithoutBrackets(host);
  try {
    UV::GetAddrInfo(thread_.Loop(), &addressRequest_, &EDRConnection::OnAddressInfo, node.c_str(),
                    port.c_str(), &hints);
  } catch (...) {
    nameResolution_ = false;
    throw;
  }
}

// Runs on a libuv worker thread. It touches only the resolver's result fields and the host and
// port, which do not change after construction; the loop thread reads the results in
// OnResolverDone, after this has returned. No exception may leave it, so a throw becomes a status.
void EDRConnection::OnResolverWork(uv_work_t* request) noexcept {
  auto* connection = static_cast<EDRConnection*>(request->data);
  try {
    connection->resolverStatus_ = connection->thread_.Hooks().resolve(
        WithoutBrackets(connection->connectHost_), connection->connectPort_, connection->resolved_);
  } catch (...) {
    connection->resolverStatus_ = UV_EAI_FAIL;
  }
}

void EDRConnection::OnResolverDone(uv_work_t* request, int status) noexcept {
  auto* connection = static_cast<EDRConnection*>(request->data);
  // A non-zero status means that the work was cancelled and did not run, so the status it would
  // have stored is not used.
  connection->OnResolved(status != 0 ? status : connection->resolverStatus_,
                         std::move(connection->resolved_));
}

void EDRConnection::OnAddressInfo(uv_getaddrinfo_t* request, int status, addrinfo* list) noexcept {
  auto* connection = static_cast<EDRConnection*>(request->data);
  std::vector<sockaddr_storage> addresses;
  try {
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
      // Only families that the later code can print and dial are kept, and the length test keeps
      // the copy below within sockaddr_storage.
      if (entry->ai_addrlen <= sizeof(sockaddr_storage) &&
          (entry->ai_family == AF_INET || entry->ai_family == AF_INET6)) {
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        addresses.push_back(address);
      }
    }
  } catch (...) {
    // Running out of memory is reported as a failed resolution, since an exception must not pass
    // through libuv. The list is still freed below.
    status = UV_ENOMEM;
  }
  if (list != nullptr) {
    uv_freeaddrinfo(list);
  }
  connection->OnResolved(status, std::move(addresses));
}

void EDRConnection::OnResolved(int status, std::vector<sockaddr_storage> addresses) noexcept {
  nameResolution_ = false;
  StopTimer();
  if (cleanupStarted_) {
    LogDebug("Closing the connection for an aborted name resolution: " + connectHost_);
    // The callback that cleanup was waiting for has now come. If the handles are closed already,
    // this is the last chance to let the object go.
    DeleteIfDone();
    return;
  }
  try {
    if (status != 0) {
      const std::string failure = "Failed to resolve " + connectHost_ + " port " + connectPort_ +
                                  ": " + uv_err_name(status);
      if (route_ == EDRRoute::kDirect) {
        // The endpoint's name, which a client may choose under a suffix entry: said once for each
        // endpoint, not for every attempt.
        LogDebug(failure);
        thread_.Refusals().NoteRefusal(TunnelRefusalLog::Refusal::kUnresolved, clientAddress_,
                                       targetHost_ + ":" + targetPort_, uv_err_name(status));
      } else {
        LogCritical(failure);
      }
      OnConnectFailed(status);
      return;
    }
    addresses_ = std::move(addresses);
    KeepAllowedAddresses();
    // With nothing left to dial, KeepAllowedAddresses has already begun the answer, so there is no
    // more to do here.
    if (addresses_.empty()) {
      return;
    }
    nextAddress_ = 0;
    // Stands until a connect attempt puts its own failure in its place.
    lastFailure_ = UV_EAI_NONAME;
    ConnectNext();
  } catch (...) {
    LogCritical("Connect failure: " + Described());
    CleanupConnection();
  }
}

// Drops the addresses that the dial policy refuses, in place and in order. The check is made on
// resolved addresses rather than on the name, because a permitted name may resolve to an address
// that is not permitted.
void EDRConnection::KeepAllowedAddresses() {
  const EDRDialPolicy policy(EDRDialPolicy::LiteralAddressOf(targetHost_, match_), ownPorts_,
                             &MachineAddresses);
  const bool throughEntry = route_ == EDRRoute::kDirect;
  bool anyRefused = false;
  // erase_if calls the predicate once for each address, so the log and the refusal note inside it
  // happen once for each refused address.
  std::erase_if(addresses_, [&](const sockaddr_storage& address) {
    const std::optional<std::string> refusal = policy.RefusalOf(address, throughEntry);
    if (refusal) {
      anyRefused = true;
      const std::string text = AddressText(address);
      const std::string port = std::to_string(EDRDialPolicy::PortOf(address));
      LogDebug("refusing to dial " + text + " port " + port + " for " + connectHost_ + ": " +
               *refusal);
      // Said once for each endpoint, with what can open it, where anything can.
      TunnelRefusalLog::Refusal kind = TunnelRefusalLog::Refusal::kLocalAddress;
      std::string words = (address.ss_family == AF_INET6 ? "[" + text + "]" : text) + ":" + port;
      if (*refusal == EDRDialPolicy::kOwnPort) {
        kind = throughEntry ? TunnelRefusalLog::Refusal::kOwnPort
                            : TunnelRefusalLog::Refusal::kParentIsThisRelay;
        words = text + " port " + port;
      }
      thread_.Refusals().NoteRefusal(kind, clientAddress_, targetHost_ + ":" + targetPort_, words);
    }
    return refusal.has_value();
  });
  if (!addresses_.empty()) {
    return;
  }
  // Two reasons for an empty list get different treatment: addresses that were refused give 502 at
  // once, while a resolver that returned nothing usable goes through OnConnectFailed, which on the
  // direct route ends in 500.
  if (anyRefused) {
    AdoptClientSocket();
    SendErrorAnswer(kBadGatewayAnswer);
  } else {
    OnConnectFailed(UV_EAI_NONAME);
  }
}

void EDRConnection::ConnectNext() {
  // All addresses have been tried, so the last failure picks the answer. With a refusal followed
  // by a time-out, a direct client gets 504.
  if (nextAddress_ >= addresses_.size()) {
    OnConnectFailed(lastFailure_);
    return;
  }
  // The index moves on before the attempt, so OnConnected finds the address just dialled at
  // nextAddress_ - 1 and the next call takes the following one.
  sockaddr_storage address = addresses_[nextAddress_++];
  LogDebug("Connecting to " + connectHost_ + " (" + AddressText(address) + ") port " +
           std::to_string(EDRDialPolicy::PortOf(address)));
  // The client's socket is needed before the outcome is known, so that a failure can be answered.
  // On later addresses this does nothing.
  AdoptClientSocket();
  if (thread_.Hooks().connect) {
    const int injected = thread_.Hooks().connect(address);
    // A non-zero result from the hook is handled as a failed connect without opening a socket;
    // zero goes on to the real connect.
    if (injected != 0) {
      OnConnected(injected);
      return;
    }
  }
  const sockaddr& target = *reinterpret_cast<const sockaddr*>(&address);
  server_.handle = UV::AllocateHandleOf<uv_tcp_t>();
  const int result = uv_tcp_init(thread_.Loop(), server_.handle);
  if (result != 0) {
    UV::FreeUnusedHandle(reinterpret_cast<uv_handle_t*>(server_.handle));
    server_.handle = nullptr;
    throw UV::Error(result);
  }
  server_.handle->data = this;
  ++openHandles_;
  connectRequest_.data = this;
  // Keeps the object alive until OnConnect, as the connect request is one of its members.
  connecting_ = true;
  try {
    UV::TcpConnect(&connectRequest_, server_.handle, &target, &EDRConnection::OnConnect);
  } catch (...) {
    // A connect that did not start has no callback to clear the flag.
    connecting_ = false;
    throw;
  }
  StartTimer();
}

void EDRConnection::OnConnect(uv_connect_t* request, int status) noexcept {
  auto* connection = static_cast<EDRConnection*>(request->data);
  connection->connecting_ = false;
  connection->OnConnected(status);
}

void EDRConnection::OnConnected(int status) noexcept {
  StopTimer();
  if (cleanupStarted_) {
    DeleteIfDone();
    return;
  }
  try {
    if (status != 0) {
      std::string dialled;
      // With no address dialled the text stays empty and the index below zero is not formed.
      if (nextAddress_ > 0 && nextAddress_ <= addresses_.size()) {
        const sockaddr_storage& address = addresses_[nextAddress_ - 1];
        dialled = " (" + AddressText(address) + ") port " +
                  std::to_string(EDRDialPolicy::PortOf(address));
      }
      LogCritical("Failed to connect to " + connectHost_ + dialled + ": " + uv_err_name(status));
      lastFailure_ = status;
      if (server_.IsOpen()) {
        // The failed handle closes on its own later and stays counted until then. Clearing the
        // pointer lets ConnectNext allocate a fresh one, since each attempt uses its own handle.
        CloseHandle(reinterpret_cast<uv_handle_t*>(server_.handle));
        server_.handle = nullptr;
      }
      ConnectNext();
      return;
    }
    Connected();
  } catch (...) {
    LogCritical("failure while connecting: " + Described());
    CleanupConnection();
  }
}

void EDRConnection::Connected() {
  LogDebug("Connected to " + connectHost_);
  OpenTunnel();
  StartTimer();
}

void EDRConnection::OnConnectFailed(int status) {
  AdoptClientSocket();
  // Whatever went wrong on the way to the parent, the client gets 502. Only the direct route
  // translates the failure code.
  if (route_ == EDRRoute::kParent) {
    LogCritical(std::string("parent failed: ") + uv_err_name(status));
    SendErrorAnswer(kBadGatewayAnswer);
    return;
  }
  SendErrorAnswer(ErrorAnswerFor(status));
}

void EDRConnection::SendErrorAnswer(std::string_view answer) {
  // Without a client stream there is nobody to answer, so the connection just ends.
  if (!client_.IsOpen()) {
    CleanupConnection();
    return;
  }
  // The answers are constants with static storage, so the job needs no copy of the bytes. OnWrite
  // closes the connection after this write, whether it succeeded or not.
  Write(client_, answer.data(), answer.size(), nullptr, std::string(),
        AfterWrite::kErrorAnswered);
  StartTimer();
}

// ---- Sockets

void EDRConnection::AdoptSocket(EDRStream& stream, int socket) {
  stream.handle = UV::AllocateHandleOf<uv_tcp_t>();
  int result = uv_tcp_init(thread_.Loop(), stream.handle);
  if (result != 0) {
    UV::FreeUnusedHandle(reinterpret_cast<uv_handle_t*>(stream.handle));
    stream.handle = nullptr;
    ::close(socket);
    throw UV::Error(result);
  }
  // Set before the socket is opened, so that the close callback finds the connection even when
  // opening fails.
  stream.handle->data = this;
  ++openHandles_;
  result = uv_tcp_open(stream.handle, socket);
  if (result != 0) {
    // The handle closes without the socket: close it here.
    ::close(socket);
    // The handle stays in the stream and stays counted; the cleanup that follows closes it.
    throw UV::Error(result);
  }
}

void EDRConnection::AdoptClientSocket() {
  // Several paths call this without knowing which came first. The request gives its connection
  // away once, so a second call must stop here.
  if (client_.IsOpen()) {
    return;
  }
  AcceptedSocket connection = request_->TakeConnection();
  HandleHolder socket = connection.ReleaseSocket();
  if (socket.IsEmpty()) {
    throw UV::Error(UV_EBADF);
  }
  // Release hands the descriptor over: from here on AdoptSocket closes it on failure.
  AdoptSocket(client_, socket.Release());
}

// ---- The tunnel's first bytes

std::string EDRConnection::RequestHead() const {
  // The head is written anew from the parsed parts, with HTTP/1.1 as the version and the headers
  // in the order in which the request holds them.
  std::string head = request_->Method().StdString() + " " + request_->URL().StdString() +
                     " HTTP/1.1\r\n";
  for (const auto& [name, value] : request_->Headers()) {
    head += name.StdString();
    head += ": ";
    head += value.StdString();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

void EDRConnection::OpenTunnel() {
  AdoptClientSocket();
  // A CONNECT on the direct or proxy route ends here, so the relay itself says 200. A parent
  // receives the client's CONNECT and its own answer travels back as ordinary tunnel bytes. Any
  // other method is passed on with its head.
  const bool answerHere = isConnect_ && route_ != EDRRoute::kParent;
  if (answerHere) {
    Write(client_, kTunnelOpenAnswer.data(), kTunnelOpenAnswer.size(), nullptr, std::string(),
          AfterWrite::kSendBody);
    return;
  }
  std::string head = RequestHead();
  const char* bytes = head.data();
  const std::size_t count = head.size();
  Write(server_, bytes, count, nullptr, std::move(head), AfterWrite::kSendBody);
}

void EDRConnection::SendBufferedBody() {
  // Bytes that arrived behind the head were read along with it and will not come from the socket
  // again. They must go out before forwarding starts, or the endpoint would miss them or get them
  // late.
  const ConstByteRange body = request_->Body();
  if (body.IsEmpty()) {
    StartForwarding();
    return;
  }
  const std::size_t count = body.Length();
  client_.byteCount += count;
  // The bytes are not copied: they belong to request_, which this object holds until it is
  // deleted.
  Write(server_, body.begin, count, nullptr, std::string(),
        AfterWrite::kStartForwarding);
}

// Starts one write and says through after what OnWrite does next. The bytes must stay valid until
// then; text and readBytes are the two ways of handing them to the job.
void EDRConnection::Write(EDRStream& target, const char* bytes, std::size_t count,
                          char* readBytes, std::string text, AfterWrite after) {
  auto job = std::make_unique<WriteJob>();
  job->connection = this;
  job->target = &target;
  job->readBytes = readBytes;
  job->after = after;
  if (!text.empty()) {
    job->text = std::move(text);
    // Moving a string may move its characters, as a short one lies inside the string object, so
    // the pointer is taken again from the job's copy.
    bytes = job->text.data();
  }
  job->request.data = job.get();
  // This small descriptor may live on the stack, because uv_write copies it. The bytes it points
  // to are not copied.
  const uv_buf_t buffer = uv_buf_init(const_cast<char*>(bytes), static_cast<unsigned>(count));
  UV::Write(&job->request, target.Stream(), &buffer, 1, &EDRConnection::OnWriteDone);
  // Given up only after the write has started. If Write throws, unique_ptr still owns the job and
  // frees it together with its bytes.
  job.release();
}

void EDRConnection::OnWriteDone(uv_write_t* request, int status) noexcept {
  auto* job = static_cast<WriteJob*>(request->data);
  job->connection->OnWrite(job, status);
}

void EDRConnection::OnWrite(WriteJob* done, int status) noexcept {
  // Takes the job back, so every way out of this function frees it and the bytes it owns.
  const std::unique_ptr<WriteJob> job(done);
  EDRStream& target = *job->target;
  // Closing a stream makes libuv report its pending writes as cancelled, and those callbacks land
  // here. There is nothing left to do but free the job.
  if (cleanupStarted_) {
    return;
  }
  try {
    if (job->after == AfterWrite::kErrorAnswered) {
      CleanupConnection();
      return;
    }
    if (status != 0) {
      StopTimer();
      if (&target == &client_) {
        LogCritical(std::string("write failed: ") + uv_err_name(status));
        CleanupConnection();
      } else {
        LogCritical(std::string("Failed to send request upstream: ") + uv_err_name(status));
        SendErrorAnswer(ErrorAnswerFor(status));
      }
      return;
    }
    switch (job->after) {
      case AfterWrite::kSendBody:
        SendBufferedBody();
        return;
      case AfterWrite::kStartForwarding:
        StartForwarding();
        return;
      case AfterWrite::kForward:
        // The chunk came from the target's peer, and its reading was stopped in OnRead. It resumes
        // only now, so each direction holds at most one chunk and a slow receiver slows the sender
        // down.
        if (!target.peer->readDone) {
          StartTimer();
          StartReading(*target.peer);
        }
        return;
      case AfterWrite::kErrorAnswered:
        return;
    }
  } catch (...) {
    LogCritical("failed to start read: " + Described());
    CleanupConnection();
  }
}

// ---- Forwarding

void EDRConnection::StartForwarding() {
  LogDebug("StartForwarding");
  StopTimer();
  StartReading(client_);
  StartReading(server_);
  StartTimer();
}

void EDRConnection::StartReading(EDRStream& stream) {
  // A stream that has ended must not be read again, and one already being read needs no second
  // start.
  if (stream.readDone || stream.reading) {
    return;
  }
  UV::ReadStart(stream.Stream(), &EDRConnection::OnAllocate, &EDRConnection::OnReadDone);
  stream.reading = true;
}

void EDRConnection::OnAllocate(uv_handle_t* handle, std::size_t /*suggested*/,
                               uv_buf_t* buffer) noexcept {
  auto* connection = static_cast<EDRConnection*>(handle->data);
  // Both streams share this callback and the same data pointer, so the handle's address tells
  // which one is meant.
  EDRStream& stream = reinterpret_cast<uv_handle_t*>(connection->client_.handle) == handle
                          ? connection->client_
                          : connection->server_;
  // If malloc fails the length is 0, which libuv reports to the read callback as UV_ENOBUFS;
  // OnRead then treats it as the end of this stream.
  char* memory = static_cast<char*>(std::malloc(stream.nextReadBytes));
  *buffer = uv_buf_init(memory, memory == nullptr ? 0 : static_cast<unsigned>(stream.nextReadBytes));
}

void EDRConnection::OnReadDone(uv_stream_t* handle, ssize_t count, const uv_buf_t* buffer) noexcept {
  auto* connection = static_cast<EDRConnection*>(handle->data);
  EDRStream& stream = connection->client_.Stream() == handle ? connection->client_
                                                            : connection->server_;
  connection->OnRead(stream, count, buffer);
}

void EDRConnection::OnRead(EDRStream& stream, ssize_t count, const uv_buf_t* buffer) noexcept {
  char* memory = buffer->base;
  // Zero is not the end of the data: libuv uses it when there was nothing to read after all. The
  // buffer was allocated nevertheless and must be freed, while reading goes on.
  if (count == 0 || cleanupStarted_) {
    std::free(memory);
    return;
  }
  try {
    // Stopped after each chunk, until OnWrite has seen it written to the other side.
    uv_read_stop(stream.Stream());
    stream.reading = false;
    if (count < 0) {
      std::free(memory);
      memory = nullptr;
      OnEndOfData(stream, count);
      return;
    }
    StopTimer();
    const auto received = static_cast<std::size_t>(count);
    stream.byteCount += received;
    stream.NoteRead(received, buffer->len);
    // The job owns the bytes from here on, whatever Write does.
    char* bytes = memory;
    // Cleared before the call, so that the handler below does not free bytes that the job already
    // frees.
    memory = nullptr;
    Write(*stream.peer, bytes, received, bytes, std::string(), AfterWrite::kForward);
    StartTimer();
  } catch (...) {
    std::free(memory);
    LogCritical("read failure: " + Described());
    CleanupConnection();
  }
}

// Ends one direction only: an error is logged but otherwise treated like a normal end. What the
// stream sent before has been written already, because reading resumes only after each write.
void EDRConnection::OnEndOfData(EDRStream& stream, ssize_t count) {
  if (count != UV_EOF) {
    LogDebug(std::string(stream.name) + " read failed: " + uv_strerror(static_cast<int>(count)) +
             "(" + std::to_string(count) + ")");
  }
  LogDebug(std::string("OnRead: done reading from ") + stream.name + "; now shutdown " +
           stream.peer->name);
  stream.readDone = true;
  EDRStream& peer = *stream.peer;
  peer.shutdownRequest.data = this;
  // Passes the end on by closing the peer's sending side, while the peer may still send.
  UV::Shutdown(&peer.shutdownRequest, peer.Stream(), &EDRConnection::OnShutdownDone);
  // The other direction may stay idle: the time-out still ends the tunnel then.
  StartTimer();
}

void EDRConnection::OnShutdownDone(uv_shutdown_t* request, int status) noexcept {
  auto* connection = static_cast<EDRConnection*>(request->data);
  EDRStream& stream = &connection->client_.shutdownRequest == request ? connection->client_
                                                                      : connection->server_;
  connection->OnShutdown(stream, status);
}

void EDRConnection::OnShutdown(EDRStream& stream, int status) noexcept {
  // Set whatever the status is, since nothing more will be written to this stream.
  stream.writeDone = true;
  if (cleanupStarted_) {
    return;
  }
  if (status != 0) {
    LogDebug(std::string(stream.name) + " shutdown status = " + uv_err_name(status));
  }
  LogDebug(std::string(stream.name) + " stream shutdown; client read done = " +
           std::to_string(client_.readDone) + ", client write done = " +
           std::to_string(client_.writeDone) + ": server read done = " +
           std::to_string(server_.readDone) + ", server write done = " +
           std::to_string(server_.writeDone));
  EndIfBothDone();
}

void EDRConnection::EndIfBothDone() {
  // Four flags, because each direction ends with a read that is done and a shutdown of the other
  // side. A client that has finished sending can still receive the rest of a long answer.
  if (client_.readDone && client_.writeDone && server_.readDone && server_.writeDone) {
    CleanupConnection();
  }
}

// ---- The proxy handshake

void EDRConnection::SetupProxyCurl() {
  LogDebug("SetupProxyCurl");
  curl::ConnectOnlyTransfer options;
  options.target = targetHost_ + ":" + targetPort_;
  options.proxy = thread_.Route().proxyAddress;
  options.credentials = thread_.Route().proxyCredentials;
  options.proxyAuthMethods = proxyAuthMethods_;
  // The header lines are how a refusal by the proxy is noticed, even before the transfer ends.
  options.headerLine = &EDRConnection::CurlHdrCallback;
  options.headerData = this;
  options.privateData = this;
  try {
    transfer_ = thread_.Proxy().AddConnectOnly(std::move(options));
  } catch (...) {
    Log(kCriticalChannel, "SetupProxyCurl caught unkown exception throwing to caller");
    // The exception goes on to the caller of Start; no cleanup is done here.
    throw;
  }
}

std::size_t EDRConnection::CurlHdrCallback(char* bytes, std::size_t size, std::size_t count,
                                           void* data) noexcept {
  auto* connection = static_cast<EDRConnection*>(data);
  // libcurl reads any return value other than this length as an error and aborts the transfer. So
  // every path returns it, and a refusal is only recorded, to be acted on in AfterCurlAction.
  const std::size_t length = size * count;
  try {
    const std::string_view line(bytes, length);
    if (IsLogEnabled(kDebugChannel)) {
      std::string shown(line);
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) {
        shown.pop_back();
      }
      connection->LogDebug("CurlHdrCallback: sockfd: " + std::to_string(connection->curlSocket_));
      connection->LogDebug("CurlHdrCallback http header: " + shown);
    }
    switch (ReadProxyStatusLine(line, connection->proxyAuthMethods_,
                                connection->firstProxyChallenge_)) {
      case ProxyStatus::kOther:
      // The outcome stays pending, so libcurl can go on with the next step of the handshake.
      case ProxyStatus::kChallengeAnswered:
        return length;
      case ProxyStatus::kEstablished:
        connection->OnProxyHttpOK();
        return length;
      case ProxyStatus::kRefused:
        connection->LogDebug("CurlHdrCallback HTTP error code: " +
                             std::string(line.substr(0, line.find_first_of("\r\n"))));
        connection->OnProxyHttpFailure(UV_ECONNREFUSED);
        return length;
    }
  } catch (...) {
    connection->LogCritical("proxy header failure: " + Described());
    connection->OnProxyHttpFailure(UV_ECONNREFUSED);
  }
  return length;
}

void EDRConnection::OnProxyHttpOK() {
  LogDebug("OnProxyHttpOK");
  // The tunnel is up once libcurl's transfer is done (NoteCurlDone), which follows the head.
}

void EDRConnection::OnProxyHttpFailure(int status) {
  // The first outcome stands. A status line that refuses the tunnel is not replaced by a later
  // failure.
  if (curlOutcome_ == CurlOutcome::kPending) {
    curlOutcome_ = status == UV_ETIMEDOUT ? CurlOutcome::kTimedOut : CurlOutcome::kRefused;
  }
}

void EDRConnection::NoteCurlDone(std::int32_t code, bool timeout) noexcept {
  curlDone_ = true;
  // The transfer also finishes after a refusal seen in the headers; its code must not overwrite
  // that.
  if (curlOutcome_ != CurlOutcome::kPending) {
    return;
  }
  curlOutcome_ = code == 0 ? CurlOutcome::kOK
                 : timeout ? CurlOutcome::kTimedOut
                           : CurlOutcome::kRefused;
}

void EDRConnection::CurlInitPoll(int socket) {
  LogDebug("CurlInitPoll sockfd: " + std::to_string(socket));
  // libcurl may move to another socket during the handshake. The old poll goes first, as one poll
  // handle watches one socket.
  if (poll_ != nullptr) {
    StopCurlPoll();
  }
  curlSocket_ = socket;
  poll_ = UV::AllocateHandleOf<uv_poll_t>();
  const int result = uv_poll_init_socket(thread_.Loop(), poll_, socket);
  if (result != 0) {
    UV::FreeUnusedHandle(reinterpret_cast<uv_handle_t*>(poll_));
    poll_ = nullptr;
    throw UV::Error(result);
  }
  poll_->data = this;
  ++openHandles_;
}

void EDRConnection::StopCurlPoll() noexcept {
  if (poll_ == nullptr) {
    return;
  }
  uv_poll_stop(poll_);
  // Needs the transfer, so callers must stop the poll before they remove the transfer and clear
  // the pointer.
  if (transfer_ != nullptr && curlSocket_ >= 0) {
    try {
      thread_.Proxy().Assign(curlSocket_, nullptr);
    } catch (...) {
      // libcurl no longer knows the socket: nothing to untie.
    }
  }
  CloseHandle(reinterpret_cast<uv_handle_t*>(poll_));
  poll_ = nullptr;
}

void EDRConnection::AfterCurlAction() noexcept {
  // May be called after any step of libcurl. Only the first call with a settled outcome goes on,
  // so the streams are set up or the error is answered just once.
  if (curlOutcome_ == CurlOutcome::kPending || curlHandled_ || cleanupStarted_) {
    return;
  }
  curlHandled_ = true;
  curlDone_ = true;
  try {
    // The poll must be gone before the socket can be adopted into a stream of the same loop.
    StopCurlPoll();
    if (curlOutcome_ != CurlOutcome::kOK) {
      // The transfer is removed here rather than in the header callback, where libcurl is still
      // working on it.
      thread_.Proxy().Remove(transfer_);
      transfer_ = nullptr;
      AdoptClientSocket();
      SendErrorAnswer(curlOutcome_ == CurlOutcome::kTimedOut ? kGatewayTimeoutAnswer
                                                             : kBadGatewayAnswer);
      return;
    }
    // The socket must be asked for while the transfer exists. A negative number means there is
    // none, and the connection ends without an answer.
    const int socket = curl::MultiSocket::ActiveSocket(transfer_);
    if (socket < 0) {
      throw UV::Error(UV_EBADF);
    }
    curl::MultiSocket::Adopt(transfer_, socket);
    thread_.Proxy().Remove(transfer_);
    transfer_ = nullptr;
    LogDebug("SetupClientServerStreams server socket: " + std::to_string(socket));
    AdoptClientSocket();
    AdoptSocket(server_, socket);
    // From here on the proxy route is the same as the others: server_ is an ordinary stream to the
    // endpoint.
    OpenTunnel();
    StartTimer();
  } catch (...) {
    Log(kCriticalChannel, "Failed to setup client and server streams: " + Described());
    CleanupConnection();
  }
}

// ---- Teardown

void EDRConnection::CloseHandle(uv_handle_t* handle) noexcept {
  // libuv aborts when a handle is closed twice, so a handle already closing is passed over.
  if (handle != nullptr && uv_is_closing(handle) == 0) {
    uv_close(handle, &EDRConnection::OnClosed);
  }
}

void EDRConnection::OnClosed(uv_handle_t* handle) noexcept {
  // Read before the handle's memory is freed in the next line.
  auto* connection = static_cast<EDRConnection*>(handle->data);
  UV::FreeUnusedHandle(handle);
  connection->OnHandleClosed();
}

void EDRConnection::OnHandleClosed() noexcept {
  --openHandles_;
  DeleteIfDone();
}

// Begins the teardown and may be called from any callback, as a second call returns at once.
// Handles close only on a later turn of the loop, so the object usually survives this call and
// goes when the last callback has come.
void EDRConnection::CleanupConnection() noexcept {
  if (cleanupStarted_) {
    return;
  }
  LogDebug("CleanupConnection: nameResolution: " + std::to_string(nameResolution_) +
           ", clientInited: " + std::to_string(client_.IsOpen()) +
           ", serverInited: " + std::to_string(server_.IsOpen()) +
           ", pollInited: " + std::to_string(poll_ != nullptr));
  // Set before anything is closed, so that the callbacks which the closing brings about see it and
  // start nothing new.
  cleanupStarted_ = true;
  StopTimer();
  if (transfer_ != nullptr) {
    StopCurlPoll();
    thread_.Proxy().Remove(transfer_);
    transfer_ = nullptr;
  }
  // nameResolution_ stays true even when cancelling succeeds, because the callback still comes and
  // clears it.
  if (nameResolution_) {
    // A resolution not yet begun ends at once (cancelled); a running one ends on its own.
    uv_cancel(thread_.Hooks().resolve ? reinterpret_cast<uv_req_t*>(&resolverRequest_)
                                      : reinterpret_cast<uv_req_t*>(&addressRequest_));
  }
  CloseHandle(reinterpret_cast<uv_handle_t*>(client_.handle));
  CloseHandle(reinterpret_cast<uv_handle_t*>(server_.handle));
  CloseHandle(reinterpret_cast<uv_handle_t*>(timer_));
  DeleteIfDone();
}

// Called wherever one of the obstacles may have gone: a closed handle, a finished resolution or
// connect. Whichever comes last deletes, and deleted_ keeps that to once. After this call the
// object may be gone, so callers touch no member afterwards.
void EDRConnection::DeleteIfDone() noexcept {
  if (!cleanupStarted_ || openHandles_ > 0 || nameResolution_ || connecting_ || deleted_) {
    return;
  }
  deleted_ = true;
  thread_.DeleteConnection(this);
}

std::uint64_t EDRConnection::ClientBytes() const noexcept { return client_.byteCount; }
std::uint64_t EDRConnection::ServerBytes() const noexcept { return server_.byteCount; }
