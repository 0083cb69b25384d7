/*
 * Plays the far side of HTTP connections for tests, plain or over TLS, as a server or a proxy. The
 * constructor starts a thread in Accept, which gives each connection a thread of its own in Serve.
 * Serve reads a request, records it, takes an answer from NextReply and sends it with the faults
 * that answer carries, such as a delay, a trickle or a reset. One mutex guards the script, the
 * records, the settings and the open sockets, and one condition variable wakes both the waiting
 * test and the pausing handlers. Stop ends the threads before the destructor frees what they use.
 */
#include "tests/fakes/HTTP/FakeParentServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>

#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "tests/fakes/Errors.h"

namespace {

constexpr std::size_t kReadBytes = 16384;

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The body length of a reply: what follows its empty line.
std::size_t ReplyBodyBytes(const std::string& bytes) {
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  return headEnd == std::string::npos ? 0 : bytes.size() - headEnd - 4;
}

std::optional<std::size_t> ContentLength(const FakeRequest& request) {
  const std::optional<std::string> value = request.Field("Content-Length");
  if (!value.has_value()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoull(*value));
}

std::uint32_t BigEndian32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// Records the protocols a TLS client offers and chooses "http/1.1" when it is among them.
int SelectProtocol(SSL* connection, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned int inLength, void*) {
  std::string* offered = static_cast<std::string*>(SSL_get_app_data(connection));
  int chosen = SSL_TLSEXT_ERR_NOACK;
  // The offer is a row of names, each after its one-byte length. For 2 "h2" 8 "http/1.1" the loop
  // visits offsets 0 and 3, records "h2,http/1.1" and points `out` at offset 4. A length that runs
  // past the end stops the walk.
  for (unsigned int at = 0; at < inLength && at + 1 + in[at] <= inLength; at += 1 + in[at]) {
    const std::string protocol(reinterpret_cast<const char*>(in + at + 1), in[at]);
    if (offered != nullptr) {
      *offered += (offered->empty() ? "" : ",") + protocol;
    }
    if (protocol == "http/1.1" && chosen != SSL_TLSEXT_ERR_OK) {
      *out = in + at + 1;
      *outLength = in[at];
      chosen = SSL_TLSEXT_ERR_OK;
    }
  }
  return chosen;
}

// Returning 1 overrides OpenSSL's verdict on the certificate, so a self-signed or expired one
// still completes the handshake and its name can be recorded.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

std::string CommonName(X509* certificate) {
  char name[256] = {};
  const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                               name, sizeof name);
  return length > 0 ? std::string(name, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

FakeReply FakeReply::Answer(int code, const std::string& reason, const std::string& body,
                            const std::vector<std::string>& fields) {
  FakeReply reply;
  reply.bytes = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  for (const std::string& field : fields) {
    reply.bytes += field + "\r\n";
  }
  reply.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return reply;
}

FakeReply FakeReply::Endless(int code, const std::vector<std::string>& fields, bool chunked,
                             std::uint64_t mostBytes) {
  const std::string block(64 * 1024, 'e');
  FakeReply reply;
  reply.bytes = "HTTP/1.1 " + std::to_string(code) + " Endless\r\n";
  for (const std::string& field : fields) {
    reply.bytes += field + "\r\n";
  }
  reply.bytes += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  // The chunk's size line is hexadecimal: 10000 is 65536, the 64 * 1024 bytes of `block`, and has
  // to change with it. No last chunk follows, so a client sees the body cut off.
  reply.endless = chunked ? "10000\r\n" + block + "\r\n" : block;
  reply.endlessMostBytes = mostBytes;
  return reply;
}

FakeReply FakeReply::Trickle(int code, std::size_t piece, std::chrono::milliseconds pause,
                             const std::vector<std::string>& fields) {
  FakeReply reply;
  reply.bytes = "HTTP/1.1 " + std::to_string(code) + " Trickle\r\n";
  for (const std::string& field : fields) {
    reply.bytes += field + "\r\n";
  }
  reply.bytes += "Content-Length: 1000000000\r\n\r\n";
  reply.endless = std::string(piece, 't');
  reply.endlessPause = pause;
  return reply;
}

FakeReply FakeReply::Redirect(int code, const std::string& location) {
  return Answer(code, "Redirect", "", {"Location: " + location});
}

FakeReply FakeReply::ProxyAuthenticationRequired() {
  return Answer(407, "Proxy Authentication Required", "",
                {"Proxy-Authenticate: Basic realm=\"fake\""});
}

FakeReply FakeReply::ConnectionEstablished() {
  FakeReply reply;
  reply.bytes = "HTTP/1.1 200 Connection established\r\n\r\n";
  reply.tunnel = true;
  return reply;
}

FakeReply FakeReply::Silence() {
  FakeReply reply;
  reply.silent = true;
  return reply;
}

std::string FakeRequest::RequestLine() const { return head.substr(0, head.find("\r\n")); }

std::vector<std::string> FakeRequest::Fields() const {
  std::vector<std::string> fields;
  // Each pass steps over a line end to the next field. In "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the
  // first line end is at 14, the field runs from 16 to 23, and at 25 the next line end follows at
  // once, which is the empty line that ends the head.
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) {
      break;
    }
    fields.push_back(head.substr(start, end - start));
    start = end;
  }
  return fields;
}

std::optional<std::string> FakeRequest::Field(const std::string& name) const {
  for (const std::string& field : Fields()) {
    const std::size_t colon = field.find(':');
    if (colon != std::string::npos && EqualIgnoringCase(field.substr(0, colon), name)) {
      const std::size_t value = field.find_first_not_of(" \t", colon + 1);
      // A field that is there but blank gives "", while a missing one gives nullopt. The first
      // field of the name wins.
      return value == std::string::npos ? std::string() : field.substr(value);
    }
  }
  return std::nullopt;
}

// One connection's stream, plain or TLS, and the bytes read from it but not yet used.
struct FakeParentServer::Session {
  int socket = -1;
  SSL* tls = nullptr;
  std::string pending;

  ~Session() { SSL_free(tls); }

  // Appends what arrives next, at most `most` bytes: > 0 bytes read, 0 at the end, -1 when the
  // TLS records broke.
  int ReadMore(std::size_t most = kReadBytes) {
    char buffer[kReadBytes];
    most = std::min(most, sizeof buffer);
    if (tls == nullptr) {
      const ssize_t count = ReadSome(socket, buffer, most);
      if (count <= 0) {
        return 0;
      }
      pending.append(buffer, static_cast<std::size_t>(count));
      return 1;
    }
    const int count = SSL_read(tls, buffer, static_cast<int>(most));
    if (count > 0) {
      pending.append(buffer, static_cast<std::size_t>(count));
      return 1;
    }
    const int error = SSL_get_error(tls, count);
    // The reason must be read before the queue is cleared, and the queue cleared before the next
    // TLS call on this thread, as SSL_get_error also looks at what is left in it. A stream that
    // ends without a close_notify counts as closed, not as corrupted.
    const unsigned long reason = ERR_GET_REASON(ERR_peek_error());
    ERR_clear_error();
    const bool closed = error == SSL_ERROR_ZERO_RETURN ||
                        (error == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
                        error == SSL_ERROR_SYSCALL;
    return closed ? 0 : -1;
  }

  bool Write(const char* data, std::size_t length) {
    while (length != 0) {
      ssize_t count = 0;
      if (tls == nullptr) {
        count = RetryOnInterrupt([&] { return ::send(socket, data, length, MSG_NOSIGNAL); });
      } else {
        // SSL_write takes an int, so one call gets at most 1 MiB and the loop sends the rest.
        count = SSL_write(tls, data, static_cast<int>(std::min<std::size_t>(length, 1 << 20)));
      }
      if (count <= 0) {
        ERR_clear_error();
        return false;
      }
      data += count;
      length -= static_cast<std::size_t>(count);
    }
    return true;
  }

  // Reads until the end, appending everything to `after`.
  void Drain(std::string& after, bool& corrupted) {
    for (;;) {
      after += pending;
      pending.clear();
      const int result = ReadMore();
      if (result <= 0) {
        corrupted = corrupted || result < 0;
        return;
      }
    }
  }
};

FakeParentServer::FakeParentServer(const std::string& address, int port)
    : address_(address), defaultReply_(FakeReply::Answer(200, "OK")) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    throw TestFixtureError("FakeParentServer cannot listen on " + address);
  }
  // Plain sends pass MSG_NOSIGNAL, but OpenSSL writes to the socket itself, so a client that has
  // gone could otherwise end the test binary with SIGPIPE.
  previousSIGPIPE_ = std::signal(SIGPIPE, SIG_IGN);
  listener_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A port asked for on one address may be held on it by a closed connection's TIME_WAIT (other
  // tests' clients on the same loopback addresses); that must not keep the fake from listening.
  const int reuse = 1;
  if (listener_ >= 0) {
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  }
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    const int error = errno;
    if (listener_ >= 0) {
      ::close(listener_);
    }
    std::signal(SIGPIPE, previousSIGPIPE_);
    throw TestFixtureError("FakeParentServer cannot listen: " + std::to_string(error));
  }
  // With port 0 the system chooses one, and getsockname above has written it into `storage`.
  port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  acceptor_ = std::thread([this] { Accept(); });
}

FakeParentServer::~FakeParentServer() {
  Stop();
  ::close(listener_);
  SSL_CTX_free(tlsContext_);
  std::signal(SIGPIPE, previousSIGPIPE_);
}

void FakeParentServer::ServeTLS(X509* certificate, EVP_PKEY* key, const std::vector<X509*>& chain) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  bool ready = context != nullptr && SSL_CTX_use_certificate(context, certificate) == 1 &&
               SSL_CTX_use_PrivateKey(context, key) == 1;
  for (X509* extra : chain) {
    // SSL_CTX_add_extra_chain_cert takes over the reference it is given, so one is added here and
    // the caller keeps its own.
    ready = ready && X509_up_ref(extra) == 1;
    ready = ready && SSL_CTX_add_extra_chain_cert(context, extra) == 1;
  }
  if (!ready) {
    SSL_CTX_free(context);
    ERR_clear_error();
    throw TestFixtureError("FakeParentServer cannot use its TLS certificate");
  }
  SSL_CTX_set_alpn_select_cb(context, SelectProtocol, nullptr);
  const std::lock_guard<std::mutex> hold(lock_);
  if (requestClientCertificates_) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, AcceptAnyCertificate);
  }
  // Connections already in TLS hold a reference of their own from SSL_new, so they keep the old
  // context while later ones get this one.
  SSL_CTX_free(tlsContext_);
  tlsContext_ = context;
}

void FakeParentServer::RequestClientCertificates() {
  const std::lock_guard<std::mutex> hold(lock_);
  requestClientCertificates_ = true;
  if (tlsContext_ != nullptr) {
    SSL_CTX_set_verify(tlsContext_, SSL_VERIFY_PEER, AcceptAnyCertificate);
  }
}

void FakeParentServer::HoldTLSHellos(bool hold) {
  const std::lock_guard<std::mutex> lock(lock_);
  holdTLSHellos_ = hold;
}

std::string FakeParentServer::URL(const std::string& path) const {
  return "http://" + Authority() + path;
}

std::string FakeParentServer::HTTPSURL(const std::string& path) const {
  return "https://" + Authority() + path;
}

std::string FakeParentServer::Authority() const {
  const bool ipv6 = address_.find(':') != std::string::npos;
  return (ipv6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

void FakeParentServer::Enqueue(FakeReply reply) {
  const std::lock_guard<std::mutex> hold(lock_);
  script_.push_back(std::move(reply));
}

void FakeParentServer::SetDefaultReply(FakeReply reply) {
  const std::lock_guard<std::mutex> hold(lock_);
  defaultReply_ = std::move(reply);
}

std::vector<FakeRequest> FakeParentServer::Requests() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

int FakeParentServer::ConnectionCount() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return connections_;
}

bool FakeParentServer::WaitForRequests(std::size_t count) const {
  std::unique_lock<std::mutex> hold(lock_);
  // A request counts once it is recorded, which is before its reply is sent, so true does not mean
  // that it was answered. The result is false after 10 seconds without enough of them.
  return changed_.wait_for(hold, std::chrono::seconds(10),
                           [this, count] { return requests_.size() >= count; });
}

bool FakeParentServer::WaitUntilIdle() const {
  std::unique_lock<std::mutex> hold(lock_);
  // No open connection can also mean none accepted yet, so this is true at once before the first
  // client is taken.
  return changed_.wait_for(hold, std::chrono::seconds(10),
                           [this] { return openSockets_.empty() || stopping_; });
}

void FakeParentServer::Stop() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) {
      return;
    }
    // Set under the lock and announced, so that Pause and WaitForRelease give up and their
    // handlers can end.
    stopping_ = true;
    changed_.notify_all();
  }
  ::shutdown(listener_, SHUT_RDWR);
  // The listener's shutdown makes accept4 fail and Accept return. Only after that is `handlers_`
  // complete, as Accept alone adds to it.
  acceptor_.join();
  std::vector<std::thread> handlers;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Ends the reads and writes in which handlers are blocked. Serve removes and closes its socket
    // under the same lock, so no number here can belong to a descriptor opened since.
    for (const int socket : openSockets_) {
      ::shutdown(socket, SHUT_RDWR);
    }
    handlers.swap(handlers_);
  }
  // Joined without the lock, which each handler still needs in order to finish.
  for (std::thread& handler : handlers) {
    handler.join();
  }
}

void FakeParentServer::Accept() {
  for (;;) {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;
    }
    const std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) {
      ::close(socket);
      return;
    }
    // Listed before its handler starts, because Serve looks this entry up at its end and counts on
    // finding it.
    openSockets_.push_back(socket);
    const int number = ++connections_;
    handlers_.emplace_back([this, socket, number] { Serve(socket, number); });
  }
}

FakeReply FakeParentServer::NextReply(const FakeRequest& request) {
  Responder responder;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!script_.empty()) {
      FakeReply reply = std::move(script_.front());
      script_.pop_front();
      return reply;
    }
    // Copied so that it runs without the lock: a responder may then call Enqueue or Requests,
    // which take it. It can run on the threads of several connections at once.
    responder = responder_;
  }
  if (responder) {
    if (std::optional<FakeReply> reply = responder(request)) {
      return std::move(*reply);
    }
  }
  const std::lock_guard<std::mutex> hold(lock_);
  return defaultReply_;
}

void FakeParentServer::SetResponder(Responder responder) {
  const std::lock_guard<std::mutex> hold(lock_);
  responder_ = std::move(responder);
}

void FakeParentServer::TakeBodiesAt(std::size_t piece, std::chrono::milliseconds pause) {
  const std::lock_guard<std::mutex> hold(lock_);
  bodyPiece_ = piece;
  bodyPause_ = pause;
}

bool FakeParentServer::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> hold(lock_);
  // The wait gives true when the server stops, so the result is turned round: true from Pause
  // means that the whole time passed.
  return !changed_.wait_for(hold, pause, [this] { return stopping_; });
}

bool FakeParentServer::WaitForRelease() {
  std::unique_lock<std::mutex> hold(lock_);
  // Each held reply draws a number and goes on once more releases than that were given, so
  // releases free the replies in the order they began to wait. A release given early is kept: with
  // `releases_` already 1, the first hold draws 0 and passes at once.
  const std::uint64_t number = holds_++;
  changed_.wait(hold, [&] { return stopping_ || releases_ > number; });
  return !stopping_;
}

void FakeParentServer::ReleaseHeldReply() {
  const std::lock_guard<std::mutex> hold(lock_);
  ++releases_;
  changed_.notify_all();
}

void FakeParentServer::Serve(int socket, int number) {
  Session session;
  session.socket = socket;
  std::optional<std::size_t> previous;  // the last request answered on this connection
  std::size_t previousBodyBytes = 0;
  std::string offered;
  std::vector<std::string> certificateNames;
  std::string after;
  bool corrupted = false;

  // Adds what came after the previous request to its record.
  const auto keepAfter = [&] {
    if (previous.has_value() && (!after.empty() || corrupted)) {
      const std::lock_guard<std::mutex> hold(lock_);
      requests_[*previous].after += after;
      requests_[*previous].afterCorrupted = requests_[*previous].afterCorrupted || corrupted;
    }
    after.clear();
    corrupted = false;
  };
  // Waits for `count` bytes in the session, reading at most `most` at a time; false at the end of
  // the stream.
  const auto need = [&](std::size_t count, std::size_t most = kReadBytes) {
    while (session.pending.size() < count) {
      const int result = session.ReadMore(most);
      if (result <= 0) {
        corrupted = corrupted || result < 0;
        return false;
      }
    }
    return true;
  };

  bool tunnelled = true;
  while (tunnelled) {
    tunnelled = false;
    // A new stream starts here (the connection, or a tunnel the client waited for): a first byte
    // 0x16 is a TLS handshake, which reads the stream itself, so the byte is only peeked.
    char first = 0;
    if (session.pending.empty() &&
        RetryOnInterrupt([&] { return ::recv(socket, &first, 1, MSG_PEEK); }) <= 0) {
      break;
    }
    if (session.pending.empty() && first == 0x16) {
      bool holdHello = false;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        holdHello = holdTLSHellos_;
        // Made under the lock, as ServeTLS may replace and free the context meanwhile.
        if (tlsContext_ != nullptr && !holdHello) {
          session.tls = SSL_new(tlsContext_);
        }
      }
      if (holdHello) {
        // The hello is read but not answered, so the client's handshake hangs until it gives up or
        // Stop shuts the socket.
        session.Drain(after, corrupted);
        break;
      }
      if (session.tls == nullptr) {
        break;
      }
      SSL_set_fd(session.tls, socket);
      // Set before the handshake, during which SelectProtocol writes the offer to it.
      SSL_set_app_data(session.tls, &offered);
      if (SSL_accept(session.tls) != 1) {
        ERR_clear_error();
        break;
      }
      if (X509* leaf = SSL_get0_peer_certificate(session.tls)) {
        certificateNames.push_back(CommonName(leaf));
      }
      // On the server side OpenSSL leaves the client's own certificate out of this chain, so it is
      // added separately above and its name comes first.
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(session.tls)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
          certificateNames.push_back(CommonName(sk_X509_value(chain, i)));
        }
      }
    }

    for (;;) {
      // The back-channel of the previous answer: 0x00, then 8-byte records whose lengths add up
      // to the body it was answered with.
      if (previous.has_value() && need(1) && session.pending[0] == '\0') {
        // The first four bytes of a record are its length. After a body of 300 bytes, records of
        // 200 and 100 bring `accounted` to 300 and end the loop, with 1 + 16 bytes moved to
        // `after`; what follows is the next request. After an empty body only the 0x00 is taken.
        std::uint64_t accounted = 0;
        after += session.pending[0];
        session.pending.erase(0, 1);
        while (accounted < previousBodyBytes && need(8)) {
          accounted += BigEndian32(session.pending.data());
          after.append(session.pending, 0, 8);
          session.pending.erase(0, 8);
        }
      }
      std::size_t piece = 0;
      std::chrono::milliseconds pause{0};
      {
        const std::lock_guard<std::mutex> hold(lock_);
        piece = bodyPiece_;
        pause = bodyPause_;
      }
      // A paced body is not taken with its head: the head is read in pieces of the pace too.
      std::size_t headEnd;
      while ((headEnd = session.pending.find("\r\n\r\n")) == std::string::npos) {
        if (!need(session.pending.size() + 1, piece != 0 ? piece : kReadBytes)) {
          break;
        }
      }
      if (headEnd == std::string::npos) {
        // The stream ended before a whole head came, so what is left belongs to the previous
        // request, to which the last keepAfter adds it.
        after += session.pending;
        session.pending.clear();
        break;
      }
      // Has to come before `previous` moves on, or these bytes would be filed under the new
      // request.
      keepAfter();

      FakeRequest request;
      request.head = session.pending.substr(0, headEnd + 4);
      session.pending.erase(0, headEnd + 4);
      const std::size_t bodyBytes = ContentLength(request).value_or(0);
      bool paced = true;
      // With a body of 10 bytes, a piece of 4 and nothing pending, the reads take at most 4, 4 and
      // 2 bytes, with a pause before each. A body cut short by the client or by Stop leaves the
      // request unrecorded.
      while (piece != 0 && paced && session.pending.size() < bodyBytes) {
        paced = Pause(pause) &&
                session.ReadMore(std::min(piece, bodyBytes - session.pending.size())) > 0;
      }
      if (!paced || !need(bodyBytes)) {
        break;
      }
      request.body = session.pending.substr(0, bodyBytes);
      session.pending.erase(0, bodyBytes);
      request.overTLS = session.tls != nullptr;
      request.connection = number;
      request.offeredProtocols = offered;
      request.clientCertificateNames = certificateNames;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        // An index stays valid while `requests_` grows, where a reference would not. The request
        // is recorded before its reply is chosen, so a test can wait for it while the reply is
        // held.
        previous = requests_.size();
        requests_.push_back(request);
        changed_.notify_all();
      }

      const FakeReply reply = NextReply(request);
      const std::string& bytes = reply.Sent();
      previousBodyBytes = ReplyBodyBytes(bytes);
      if ((reply.delay.count() > 0 && !Pause(reply.delay)) || (reply.held && !WaitForRelease())) {
        break;
      }
      if (reply.silent) {
        session.Drain(after, corrupted);
        break;
      }
      const std::size_t end = std::min(bytes.size(), reply.resetAfter.value_or(SIZE_MAX));
      // What goes out at once ends at `trickleFrom`, the rest follows in pieces, and `resetAfter`
      // cuts both. For 100 bytes with `trickleFrom` 90 and pieces of 4, the writes are 90, 4, 4
      // and 2; with `resetAfter` 95 they are 90, 4 and 1.
      std::size_t sent = reply.tricklePiece == 0 ? end : std::min(reply.trickleFrom, end);
      bool written = session.Write(bytes.data(), sent);
      while (written && sent < end) {
        if (!Pause(reply.tricklePause)) {
          written = false;
          break;
        }
        const std::size_t piece = std::min(reply.tricklePiece, end - sent);
        written = session.Write(bytes.data() + sent, piece);
        sent += piece;
      }
      if (written && !reply.following.empty()) {
        written = session.Write(reply.following.data(), reply.following.size());
      }
      if (!reply.endless.empty()) {
        // The limit is checked before each block, so the last one may pass it: blocks of 65536
        // bytes with a limit of 100000 send two, 131072 bytes. The connection ends after them.
        for (std::uint64_t sent = 0; written && sent < reply.endlessMostBytes;
             sent += reply.endless.size()) {
          written = (reply.endlessPause.count() == 0 || Pause(reply.endlessPause)) &&
                    session.Write(reply.endless.data(), reply.endless.size());
        }
        break;
      }
      if (!written) {
        break;
      }
      if (reply.resetAfter.has_value()) {
        // With a linger time of zero the close at the end of Serve resets the connection instead
        // of ending it in order.
        const linger immediate{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
        break;
      }
      if (reply.tunnel) {
        // What comes next belongs to the tunnelled stream, not to the request that opened it. The
        // outer loop then looks again for a TLS handshake.
        previous.reset();
        tunnelled = true;
        break;
      }
      if (reply.close) {
        if (session.tls != nullptr) {
          SSL_shutdown(session.tls);
        } else {
          ::shutdown(socket, SHUT_WR);
        }
        // Only the sending side has been ended. Reading on until the client closes collects its
        // late bytes, and avoids the reset that closing with unread data would cause, which could
        // cost the client the reply.
        session.Drain(after, corrupted);
        break;
      }
    }
  }
  // Runs before the lock below, which it takes itself, and before the socket leaves the list, so
  // that a test returning from WaitUntilIdle finds `after` complete in the records.
  keepAfter();
  const std::lock_guard<std::mutex> hold(lock_);
  openSockets_.erase(std::find(openSockets_.begin(), openSockets_.end(), socket));
  ::close(socket);
  changed_.notify_all();
}
