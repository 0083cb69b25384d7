#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/DataProtection.h"

// libcurl's multi-socket interface for a caller that runs its own event loop: libcurl says which
// sockets to watch and when to call back (the two callbacks below), the caller reports readiness
// (SocketAction) and collects finished transfers (TakeDone). Only connect-only transfers are made:
// one TCP connection through an HTTP proxy's CONNECT handshake, which the caller then takes over
// (Adopt) and uses itself. libcurl never reuses a connection here, never closes an adopted socket,
// and closes every socket it opened that was not adopted. CURLcode and CURLMcode stop here.
// Failures: curl::Error (Errors.h) for a failing call, curl::multi_init_Failed and
// curl::easy_init_Failed without memory. Threads: one thread (the event loop's) uses an object.
namespace curl {

// A transfer of a MultiSocket; null is none.
struct TransferHandle;
using Transfer = TransferHandle*;

// What libcurl asks to watch on a socket (CURL_POLL_*).
enum class SocketWatch { kIn = 1, kOut = 2, kInOut = 3, kRemove = 4 };
// Readiness reported to SocketAction (CURL_CSELECT_*).
inline constexpr int kSelectIn = 1;
inline constexpr int kSelectOut = 2;
// The socket value that reports the time-out in SocketAction.
inline constexpr int kSocketTimeout = -1;

// A finished transfer: its code is 0 on success; IsTimeout tells libcurl's time-out apart.
struct DoneTransfer {
  Transfer transfer = nullptr;
  std::int32_t code = 0;
  bool IsTimeout() const noexcept;
};

// A connect-only transfer through a proxy: "host:port" dialled through `proxy` ("host:port"),
// answering the proxy's authentication with `credentials` ("user:password") by the methods of
// `proxyAuthMethods` (libcurl's bits). `headerLine` sees every line of the proxy's answer head
// with `headerData`; its result is the count it took (another count fails the transfer).
struct ConnectOnlyTransfer {
  std::string target;
  std::string proxy;
  WipedByteVector credentials;
  long proxyAuthMethods = 0;
  std::size_t (*headerLine)(char* bytes, std::size_t size, std::size_t count,
                            void* headerData) noexcept = nullptr;
  void* headerData = nullptr;
  void* privateData = nullptr;
};

class MultiSocket {
 public:
  // libcurl asks to watch `socket` for `watch` for the transfer; `socketData` is what Assign gave
  // that socket (null before).
  using SocketCallback = void (*)(Transfer transfer, int socket, SocketWatch watch,
                                  void* callbackData, void* socketData) noexcept;
  // libcurl asks for a call of SocketAction(kSocketTimeout, 0) after `milliseconds` (0: at once,
  // -1: no call wanted).
  using TimerCallback = void (*)(long milliseconds, void* callbackData) noexcept;

  MultiSocket(SocketCallback socketCallback, TimerCallback timerCallback, void* callbackData);
  // Removes and frees every transfer still held, then the multi handle.
  ~MultiSocket();
  MultiSocket(const MultiSocket&) = delete;
  MultiSocket& operator=(const MultiSocket&) = delete;

  // Starts the transfer (HTTP/1.1, close-on-exec sockets, a fresh connection, kept open after a
  // successful handshake until the transfer is removed).
  Transfer AddConnectOnly(ConnectOnlyTransfer options);
  // Takes the transfer out and frees it; the sockets it opened close unless adopted. Never raises.
  void Remove(Transfer transfer) noexcept;
  // Reports readiness (kSelectIn | kSelectOut) of the socket, or kSocketTimeout; answers the
  // transfers still running.
  int SocketAction(int socket, int events);
  // Ties data to a socket for the socket callback (null unties it).
  void Assign(int socket, void* socketData);
  // The transfers that finished since the last call, in order.
  std::vector<DoneTransfer> TakeDone();
  // The connected socket of a finished transfer, -1 when there is none.
  static int ActiveSocket(Transfer transfer);
  static void* PrivateData(Transfer transfer) noexcept;
  // The caller takes over the socket: libcurl no longer closes it.
  static void Adopt(Transfer transfer, int socket) noexcept;

  // Transfers added and not yet removed.
  std::size_t TransferCountForTest() const noexcept { return transfers_.size(); }

 private:
  void* multi_ = nullptr;
  // The callbacks and their data, handed to libcurl.
  void* callbacks_ = nullptr;
  std::vector<Transfer> transfers_;
};

}  // namespace curl
