#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

// One scripted answer of FakeParentServer, with how it is sent.
struct FakeReply {
  // The bytes sent, as they stand: status line, fields, the empty line and the body.
  std::string bytes;
  // When set, sent in place of `bytes`: a large reply held once, so that serving it again copies
  // nothing (a 100 MB archive copied per request would weigh on what a load driver measures).
  std::shared_ptr<const std::string> sharedBytes;
  // `sharedBytes` when set, else `bytes`.
  const std::string& Sent() const noexcept { return sharedBytes != nullptr ? *sharedBytes : bytes; }
  // Waits this long before the first byte (a slow server); a stop of the server cuts it short.
  std::chrono::milliseconds delay{0};
  // Then waits, before the first byte, until the test releases it (ReleaseHeldReply): a parent
  // held for exactly as long as the test needs, however slow the machine. A stop cuts it short.
  bool held = false;
  // Sends nothing and keeps the connection open until the client closes it or the server stops.
  bool silent = false;
  // Resets the connection (RST) after this many bytes have been sent (a parent gone mid-body).
  std::optional<std::size_t> resetAfter;
  // Sends everything after the first `trickleFrom` bytes in pieces of `tricklePiece` bytes with a
  // pause of `tricklePause` before each (a slow body); 0 sends the bytes at once.
  std::size_t trickleFrom = 0;
  std::size_t tricklePiece = 0;
  std::chrono::milliseconds tricklePause{0};
  // Closes the connection for writing after the reply (as after "Connection: close"), then still
  // records what the client sends until it closes too.
  bool close = false;
  // The connection becomes a tunnel, as after a proxy's answer to CONNECT: what the client sends
  // next is served as on a new connection (plain or TLS).
  bool tunnel = false;
  // Written in a write of its own right after the reply (a peer that speaks at once, as an
  // endpoint behind a tunnel); part of no request's answer.
  std::string following;
  // When not empty, sent after the bytes again and again, without end, until the client closes
  // the connection or the server stops: a parent whose answer never ends (a head without a length
  // and this as the close-delimited body, or a chunked head and a whole chunk as this). After
  // `endlessMostBytes` of it the connection is closed, so that a client that reads on ends too.
  std::string endless;
  std::uint64_t endlessMostBytes = UINT64_MAX;
  // Waits this long before each piece of `endless` (a trickle without end); a stop cuts it short.
  std::chrono::milliseconds endlessPause{0};

  // "HTTP/1.1 {code} {reason}", each field line, "Content-Length" of the body, the empty line and
  // the body.
  static FakeReply Answer(int code, const std::string& reason, const std::string& body = "",
                          const std::vector<std::string>& fields = {});
  // The answers of a hostile parent, each with the status and field lines given:
  // A body without end, in 64 KiB chunks ("Transfer-Encoding: chunked") or 64 KiB blocks until the
  // connection closes ("Connection: close"); the fake closes after `mostBytes` of it.
  static FakeReply Endless(int code, const std::vector<std::string>& fields = {},
                           bool chunked = true, std::uint64_t mostBytes = UINT64_MAX);
  // A body of 1,000,000,000 bytes announced, of which `piece` bytes come after each `pause`, until
  // the client goes: a trickle.
  static FakeReply Trickle(int code, std::size_t piece, std::chrono::milliseconds pause,
                           const std::vector<std::string>& fields = {});
  // A redirect without body to the location.
  static FakeReply Redirect(int code, const std::string& location);
  // A proxy's 407 asking for Basic authentication.
  static FakeReply ProxyAuthenticationRequired();
  // A proxy's 200 to CONNECT, which makes the connection a tunnel.
  static FakeReply ConnectionEstablished();
  // No answer at all.
  static FakeReply Silence();
};

// One request as the fake received it.
struct FakeRequest {
  // The request line and the fields, up to and with the empty line.
  std::string head;
  std::string body;
  // Every byte the client sent on the connection after the request and before its next request
  // or its end: the dynamic-throttling back-channel, where one is written.
  std::string after;
  // On TLS: what the client sent after the request could not be read as TLS records (bytes written
  // beneath the TLS layer).
  bool afterCorrupted = false;
  bool overTLS = false;
  // The number of the connection it came on, from 1 in the order of acceptance.
  int connection = 0;
  // The application protocols the TLS client offered, joined by ",".
  std::string offeredProtocols;
  // The common names of the certificates the TLS client presented: its own, then its chain.
  std::vector<std::string> clientCertificateNames;

  std::string RequestLine() const;
  // The field lines in order, as "Name: value".
  std::vector<std::string> Fields() const;
  // The value of the first field of that name (ASCII case ignored).
  std::optional<std::string> Field(const std::string& name) const;
};

// A scripted HTTP and HTTPS peer on a loopback address (127.0.0.1 unless another is given: child
// relays on 127.0.0.2 and up, or ::1), port 0, for the tests of the HTTP client and of everything
// that talks to a parent, a child relay or a proxy: it accepts connections, records each
// request (its bytes, what the client sends after it, the connection, the TLS client's offer and
// certificates) and plays the next scripted reply, or the default one when the script is empty. One
// port serves plain HTTP and TLS: a first byte 0x16 starts a TLS handshake. As a proxy it answers
// absolute-form requests like any other and CONNECT with the reply scripted for it (a
// ConnectionEstablished turns the connection into a tunnel that it serves itself). Every
// connection runs on a thread of its own; Stop (or the destructor) ends them all.
// SIGPIPE is ignored while a server lives (a client may go away in the middle of a reply).
// Failures: raises TestFixtureError when it cannot listen or set up its TLS context.
// Threads: the script and the records may be used from the test's thread at any time.
class FakeParentServer {
 public:
  // Listens on the address, an IPv4 or IPv6 literal, and the port (0: one the system picks; child
  // relays on several addresses share one). TestFixtureError for another address or a port taken.
  explicit FakeParentServer(const std::string& address = "127.0.0.1", int port = 0);
  ~FakeParentServer();
  FakeParentServer(const FakeParentServer&) = delete;
  FakeParentServer& operator=(const FakeParentServer&) = delete;

  // Serves TLS with the certificate, its key and the chain certificates sent after it (the
  // objects are copied by reference count). Without it a TLS handshake fails.
  void ServeTLS(X509* certificate, EVP_PKEY* key, const std::vector<X509*>& chain = {});
  // Asks TLS clients for their certificates (any is accepted and recorded).
  void RequestClientCertificates();
  // From here on (or until called with false), a connection that begins with a TLS hello is held:
  // the hello is never answered, and the connection stays open until the client closes it or the
  // server stops (a port whose TLS hangs). Plain HTTP is served as before.
  void HoldTLSHellos(bool hold = true);

  int Port() const noexcept { return port_; }
  // The address listened on, as given.
  const std::string& Address() const noexcept { return address_; }
  // "http://{address}:{port}" or "https://..." followed by the path; an IPv6 address in brackets.
  std::string URL(const std::string& path) const;
  std::string HTTPSURL(const std::string& path) const;

  void Enqueue(FakeReply reply);
  void SetDefaultReply(FakeReply reply);
  // Answers the requests that find the script empty: the responder's reply, or the default one
  // when it gives none. It runs on the connection's thread without the server's lock held.
  using Responder = std::function<std::optional<FakeReply>(const FakeRequest& request)>;
  void SetResponder(Responder responder);
  // Reads every request body from here on `piece` bytes at a time with a pause of `pause` before
  // each: a parent that takes a body slowly but steadily (its receive buffer fills, and then the
  // client's socket). 0 reads bodies as they come.
  void TakeBodiesAt(std::size_t piece, std::chrono::milliseconds pause);
  // Lets the next held reply go: the n-th reply to be held goes once this was called n times,
  // whether the call came before or after it began to wait.
  void ReleaseHeldReply();

  std::vector<FakeRequest> Requests() const;
  int ConnectionCount() const;
  // True once `count` requests have been recorded; false after 10 s.
  bool WaitForRequests(std::size_t count) const;
  // True once every connection accepted so far has been closed by its client (the records of
  // what came after each request are then complete); false after 10 s.
  bool WaitUntilIdle() const;
  // Ends the listener and every connection, and joins their threads.
  void Stop();

 private:
  struct Session;

  // "{address}:{port}", an IPv6 address in brackets.
  std::string Authority() const;
  void Accept();
  void Serve(int socket, int number);
  FakeReply NextReply(const FakeRequest& request);
  bool Pause(std::chrono::milliseconds pause);
  // Waits for the release of a held reply; false when the server stops first.
  bool WaitForRelease();

  std::string address_;
  int listener_ = -1;
  int port_ = 0;
  void (*previousSIGPIPE_)(int) = nullptr;
  std::thread acceptor_;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  SSL_CTX* tlsContext_ = nullptr;
  bool requestClientCertificates_ = false;
  bool holdTLSHellos_ = false;
  std::deque<FakeReply> script_;
  FakeReply defaultReply_;
  Responder responder_;
  std::vector<FakeRequest> requests_;
  std::vector<int> openSockets_;
  std::vector<std::thread> handlers_;
  int connections_ = 0;
  // Held replies that began to wait, and releases given.
  std::uint64_t holds_ = 0;
  std::uint64_t releases_ = 0;
  // The pace of TakeBodiesAt.
  std::size_t bodyPiece_ = 0;
  std::chrono::milliseconds bodyPause_{0};
};
