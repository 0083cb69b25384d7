#pragma once
#include <sys/socket.h>
#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Relay/EDRRelay/ConnectList.h"
#include "Relay/EDRRelay/EDRStream.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/MultiSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

class EDRRelayThread;
struct EDRRouteSettings;

// Which way a tunnel leaves the relay, fixed when its connection is made.
enum class EDRRoute { kDirect, kParent, kProxy };

// One tunnel of an EDR thread, from the handed-over request to the end of both sides.
// Direct: the Host's endpoint is resolved (every address in turn until one connects) and dialled;
// a CONNECT is answered "HTTP/1.1 200 OK", any other method's head is re-formed and sent on.
// Parent: the parent relay is dialled and gets the head; a failure is 502 (never the endpoint
// itself). Proxy: libcurl's CONNECT handshake through the proxy (EDRRelayThread's Curl*
// functions), then as direct. The bytes the server read after the head go upstream first. Then
// bytes are copied both ways without parsing until both sides ended; the inactivity time-out ends
// a tunnel (or its set-up) that made no progress, also a half-closed one. A failure to reach the
// endpoint is answered 502, 504 or 500 (EDRAnswers.h) and the client's connection closed.
// A direct tunnel whose endpoint's name does not resolve is said once for each endpoint
// (TunnelRefusalLog.h); the parent's name that does not resolve, at every attempt.
// Every address that resolution gave is judged by EDRDialPolicy before it is dialled (the
// endpoint's, or the parent's by its own-port rule alone); a refused address is never dialled, and
// when every address was refused the client gets 502.
// Ownership: made and deleted by its thread (DeleteConnection, once every handle of it closed);
// owns the request record, the client's socket once taken, its handles and its transfer.
// Threads: the thread's loop only. Callbacks catch their own failures.
class EDRConnection {
 public:
  // `match`: how the Host matched the connect list. Raises UV::Error when the request's socket
  // cannot say its own port.
  EDRConnection(EDRRelayThread& thread, std::uint32_t number,
                const SharingPtr<HTTPRequestParameters>& request, const EDRRouteSettings& route,
                ConnectListMatch match);
  ~EDRConnection();
  EDRConnection(const EDRConnection&) = delete;
  EDRConnection& operator=(const EDRConnection&) = delete;

  // Starts the inactivity timer, then the name resolution or the proxy handshake. Raises when
  // nothing was started (the caller cleans up).
  void Start();
  // Ends the tunnel: closes every handle (sockets with them) without an answer; the connection is
  // deleted once they closed and a running resolution ended. Once only. Never raises.
  void CleanupConnection() noexcept;

  std::uint32_t Number() const noexcept { return number_; }
  // Bytes received from the client (the head and the buffered body included) and from upstream.
  std::uint64_t ClientBytes() const noexcept;
  std::uint64_t ServerBytes() const noexcept;
  EDRRoute Route() const noexcept { return route_; }
  EDRRelayThread& Owner() const noexcept { return thread_; }

  // The proxy handshake (EDRRelayThread's libcurl callbacks).
  // A status line of the proxy's answer head.
  static std::size_t CurlHdrCallback(char* bytes, std::size_t size, std::size_t count,
                                     void* connection) noexcept;
  // libcurl watches the socket: a poll for readable and writable events.
  void CurlInitPoll(int socket);
  // The poll on libcurl's socket stopped and closed; never raises.
  void StopCurlPoll() noexcept;
  // libcurl finished the handshake with the code (0: the tunnel is up; a time-out: 504).
  void NoteCurlDone(std::int32_t code, bool timeout) noexcept;
  // After libcurl returned: acts on the handshake's outcome, once known. Never raises.
  void AfterCurlAction() noexcept;
  bool HasCurlOutcome() const noexcept { return curlOutcome_ != CurlOutcome::kPending; }
  uv_poll_t* Poll() const noexcept { return poll_; }
  int CurlSocket() const noexcept { return curlSocket_; }
  bool IsCurlDone() const noexcept { return curlDone_; }

 private:
  enum class CurlOutcome { kPending, kOK, kRefused, kTimedOut };
  // What follows a write.
  enum class AfterWrite { kForward, kSendBody, kStartForwarding, kErrorAnswered };
  struct WriteJob;

  std::string LinePrefix() const;
  void LogDebug(const std::string& text) const;
  void LogCritical(const std::string& text) const;

  void StartTimer();
  void StopTimer() noexcept;
  void Resolve(const std::string& host, const std::string& port);
  void OnResolved(int status, std::vector<sockaddr_storage> addresses) noexcept;
  void KeepAllowedAddresses();
  void ConnectNext();
  void OnConnected(int status) noexcept;
  void Connected();
  // Could not reach the endpoint (or the parent) with the status: the error answer.
  void OnConnectFailed(int status);
  void SendErrorAnswer(std::string_view answer);
  void SetupProxyCurl();
  void OnProxyHttpOK();
  void OnProxyHttpFailure(int status);

  void AdoptClientSocket();
  void AdoptSocket(EDRStream& stream, int socket);
  // The tunnel's first bytes once upstream is reached: "200" to the client (direct or proxied
  // CONNECT) or the head upstream, then the buffered body, then forwarding.
  void OpenTunnel();
  void SendBufferedBody();
  std::string RequestHead() const;
  // Writes the bytes to the side; `readBytes` (malloc'd, may be null) and `text` are kept until
  // the write ends, `text` replacing the bytes when not empty.
  void Write(EDRStream& target, const char* bytes, std::size_t count, char* readBytes,
             std::string text, AfterWrite after);
  void OnWrite(WriteJob* job, int status) noexcept;
  void StartForwarding();
  void StartReading(EDRStream& stream);
  void OnRead(EDRStream& stream, ssize_t count, const uv_buf_t* buffer) noexcept;
  void OnEndOfData(EDRStream& stream, ssize_t count);
  void OnShutdown(EDRStream& stream, int status) noexcept;
  void EndIfBothDone();

  void CloseHandle(uv_handle_t* handle) noexcept;
  void OnHandleClosed() noexcept;
  void DeleteIfDone() noexcept;

  // libuv's callbacks.
  static void OnTimer(uv_timer_t* timer) noexcept;
  static void OnAddressInfo(uv_getaddrinfo_t* request, int status, addrinfo* list) noexcept;
  static void OnResolverWork(uv_work_t* request) noexcept;
  static void OnResolverDone(uv_work_t* request, int status) noexcept;
  static void OnConnect(uv_connect_t* request, int status) noexcept;
  static void OnWriteDone(uv_write_t* request, int status) noexcept;
  static void OnAllocate(uv_handle_t* handle, std::size_t suggested, uv_buf_t* buffer) noexcept;
  static void OnReadDone(uv_stream_t* stream, ssize_t count, const uv_buf_t* buffer) noexcept;
  static void OnShutdownDone(uv_shutdown_t* request, int status) noexcept;
  static void OnClosed(uv_handle_t* handle) noexcept;

  EDRRelayThread& thread_;
  const std::uint32_t number_;
  SharingPtr<HTTPRequestParameters> request_;
  const EDRRoute route_;
  const ConnectListMatch match_;
  // The client's address, kept for the lines about its tunnel once its connection is taken.
  const IPAddress clientAddress_;
  // The relay's listening ports: the one the client came in on and the configured one.
  std::vector<std::uint16_t> ownPorts_;
  const std::uint64_t inactivityTimeout_;
  std::string targetHost_;
  std::string targetPort_;
  std::string connectHost_;
  std::string connectPort_;
  bool isConnect_ = false;

  EDRStream client_{"client"};
  EDRStream server_{"server"};
  uv_timer_t* timer_ = nullptr;
  // Handles of this connection open or closing.
  int openHandles_ = 0;

  bool cleanupStarted_ = false;
  bool nameResolution_ = false;
  bool deleted_ = false;
  uv_getaddrinfo_t addressRequest_{};
  uv_work_t resolverRequest_{};
  int resolverStatus_ = 0;
  std::vector<sockaddr_storage> resolved_;
  std::vector<sockaddr_storage> addresses_;
  std::size_t nextAddress_ = 0;
  int lastFailure_ = 0;
  uv_connect_t connectRequest_{};
  bool connecting_ = false;

  // The proxy handshake.
  curl::Transfer transfer_ = nullptr;
  long proxyAuthMethods_ = 0;
  bool firstProxyChallenge_ = true;
  uv_poll_t* poll_ = nullptr;
  int curlSocket_ = -1;
  bool curlDone_ = false;
  bool curlHandled_ = false;
  CurlOutcome curlOutcome_ = CurlOutcome::kPending;
};
