#include "Shared/Portable/Vantreel/HTTP/MultiSocket.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"

namespace curl {

struct TransferHandle {
  CURL* easy = nullptr;
  void* privateData = nullptr;
  // Sockets libcurl opened for this transfer and has not closed.
  std::vector<int> opened;
  // The socket the caller took over; -1 before.
  int adopted = -1;
  WipedByteVector credentials;
};

namespace {

void StartCurlOnce() {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) {
    throw Error(started, UText<UTF8>());
  }
}

void Check(CURLcode code) {
  if (code != CURLE_OK) {
    throw Error(code, UText<UTF8>());
  }
}

void CheckMulti(CURLMcode code) {
  if (code != CURLM_OK) {
    throw Error(MultiCode{code});
  }
}

template <class T>
void Set(CURL* easy, CURLoption option, T value) {
  Check(curl_easy_setopt(easy, option, value));
}

curl_socket_t OpenSocket(void* data, curlsocktype /*purpose*/, curl_sockaddr* address) noexcept {
  auto* transfer = static_cast<TransferHandle*>(data);
  const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) {
    return CURL_SOCKET_BAD;
  }
  try {
    transfer->opened.push_back(socket);
  } catch (...) {
    ::close(socket);
    return CURL_SOCKET_BAD;
  }
  return socket;
}

int CloseSocket(void* data, curl_socket_t socket) noexcept {
  auto* transfer = static_cast<TransferHandle*>(data);
  std::erase(transfer->opened, socket);
  if (socket != transfer->adopted) {
    ::close(socket);
  }
  return 0;
}

TransferHandle* HandleOf(CURL* easy) noexcept {
  char* data = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
  return reinterpret_cast<TransferHandle*>(data);
}

struct Callbacks {
  MultiSocket::SocketCallback socket;
  MultiSocket::TimerCallback timer;
  void* data;
};

int SocketTrampoline(CURL* easy, curl_socket_t socket, int what, void* callbacks,
                     void* socketData) noexcept {
  const auto* call = static_cast<const Callbacks*>(callbacks);
  call->socket(HandleOf(easy), socket, static_cast<SocketWatch>(what), call->data, socketData);
  return 0;
}

int TimerTrampoline(CURLM* /*multi*/, long milliseconds, void* callbacks) noexcept {
  const auto* call = static_cast<const Callbacks*>(callbacks);
  call->timer(milliseconds, call->data);
  return 0;
}

}  // namespace

bool DoneTransfer::IsTimeout() const noexcept { return code == CURLE_OPERATION_TIMEDOUT; }

MultiSocket::MultiSocket(SocketCallback socketCallback, TimerCallback timerCallback,
                         void* callbackData) {
  StartCurlOnce();
  auto callbacks = std::make_unique<Callbacks>(Callbacks{socketCallback, timerCallback, callbackData});
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    throw multi_init_Failed();
  }
  multi_ = multi;
  try {
    CheckMulti(curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &SocketTrampoline));
    CheckMulti(curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, callbacks.get()));
    CheckMulti(curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &TimerTrampoline));
    CheckMulti(curl_multi_setopt(multi, CURLMOPT_TIMERDATA, callbacks.get()));
  } catch (...) {
    curl_multi_cleanup(multi);
    throw;
  }
  callbacks_ = callbacks.release();
}

MultiSocket::~MultiSocket() {
  while (!transfers_.empty()) {
    Remove(transfers_.back());
  }
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
  delete static_cast<Callbacks*>(callbacks_);
}

Transfer MultiSocket::AddConnectOnly(ConnectOnlyTransfer options) {
  auto transfer = std::make_unique<TransferHandle>();
  transfer->privateData = options.privateData;
  transfer->credentials = std::move(options.credentials);
  transfer->credentials.push_back('\0');
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) {
    throw easy_init_Failed();
  }
  CURL* easy = transfer->easy;
  try {
    Set(easy, CURLOPT_NOSIGNAL, 1L);
    Set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Set(easy, CURLOPT_URL, options.target.c_str());
    Set(easy, CURLOPT_PROXY, options.proxy.c_str());
    Set(easy, CURLOPT_PROXYUSERPWD, transfer->credentials.data());
    Set(easy, CURLOPT_PROXYAUTH, options.proxyAuthMethods);
    Set(easy, CURLOPT_HEADERFUNCTION, options.headerLine);
    Set(easy, CURLOPT_HEADERDATA, options.headerData);
    Set(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    Set(easy, CURLOPT_CONNECT_ONLY, 1L);
    // A fresh connection, never one of the cache. No CURLOPT_FORBID_REUSE: with it libcurl closes
    // the connection as the transfer ends, before the caller could adopt its socket. Removing a
    // connect-only transfer closes its connection, and CloseSocket spares an adopted socket.
    Set(easy, CURLOPT_FRESH_CONNECT, 1L);
    Set(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    Set(easy, CURLOPT_OPENSOCKETDATA, transfer.get());
    Set(easy, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
    Set(easy, CURLOPT_CLOSESOCKETDATA, transfer.get());
    Set(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(transfer.get()));
    transfers_.push_back(transfer.get());
  } catch (...) {
    curl_easy_cleanup(easy);
    throw;
  }
  try {
    CheckMulti(curl_multi_add_handle(static_cast<CURLM*>(multi_), easy));
  } catch (...) {
    transfers_.pop_back();
    curl_easy_cleanup(easy);
    throw;
  }
  return transfer.release();
}

void MultiSocket::Remove(Transfer transfer) noexcept {
  if (transfer == nullptr) {
    return;
  }
  std::erase(transfers_, transfer);
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), transfer->easy);
  curl_easy_cleanup(transfer->easy);
  for (const int socket : transfer->opened) {
    if (socket != transfer->adopted) {
      ::close(socket);
    }
  }
  delete transfer;
}

int MultiSocket::SocketAction(int socket, int events) {
  int running = 0;
  CheckMulti(curl_multi_socket_action(static_cast<CURLM*>(multi_),
                                      socket == kSocketTimeout ? CURL_SOCKET_TIMEOUT : socket,
                                      events, &running));
  return running;
}

void MultiSocket::Assign(int socket, void* socketData) {
  CheckMulti(curl_multi_assign(static_cast<CURLM*>(multi_), socket, socketData));
}

std::vector<DoneTransfer> MultiSocket::TakeDone() {
  std::vector<DoneTransfer> done;
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(static_cast<CURLM*>(multi_), &queued)) {
    if (message->msg == CURLMSG_DONE) {
      done.push_back({HandleOf(message->easy_handle), static_cast<std::int32_t>(message->data.result)});
    }
  }
  return done;
}

int MultiSocket::ActiveSocket(Transfer transfer) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  Check(curl_easy_getinfo(transfer->easy, CURLINFO_ACTIVESOCKET, &socket));
  return socket == CURL_SOCKET_BAD ? -1 : socket;
}

void* MultiSocket::PrivateData(Transfer transfer) noexcept { return transfer->privateData; }

void MultiSocket::Adopt(Transfer transfer, int socket) noexcept {
  transfer->adopted = socket;
  std::erase(transfer->opened, socket);
}

}  // namespace curl
