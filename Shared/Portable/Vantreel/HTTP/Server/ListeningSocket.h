#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/ListeningEndpoints.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

class ConsoleLines;
class Event;
class HTTPServerConfiguration;

// One non-blocking TCP socket listening on one address at the configured port (PortNumber cut to
// 16 bits). On a dual-stack system an IPv4 address is bound as its IPv4-mapped IPv6 form, and an
// IPv6 socket takes IPv4 connections too (IPV6_V6ONLY 0) when it is bound to "::" or to a mapped
// address, else not. SO_REUSEADDR is on (a restart binds at once although old connections linger
// in TIME_WAIT; those of another program's socket that did not set it still hold the port),
// SO_REUSEPORT never (a second relay on the port fails instead of sharing it); the backlog is the
// system's largest. No linger option: connections close gracefully. TCP_NODELAY is set on the
// listening socket, and accepted sockets inherit it (no call per connection).
// Ownership: owns the socket, closed when destroyed; borrows the configuration, which must outlive
// it. Threads: opened on the service thread, then used by the pump thread only.
class ListeningSocket {
 public:
  // Raises the socket failures of Platform/Errors.h (SocketAddrInUse for a taken port); nothing is
  // left open then.
  ListeningSocket(const IPAddress& address, const HTTPServerConfiguration& configuration);

  // Accepts one waiting connection (non-blocking, close-on-exec) with the TLS context, which may be
  // null; the peer's address is plain IPv4 for an IPv4-mapped peer, and an IPv6 scope id is its
  // zone. A closed record (IsOpen false) when no connection waits: the pump's last accept of each
  // pass meets that, and it costs no raise. Raises the other socket failures (Platform/Errors.h):
  // SocketFileLimit when the process has no descriptor left, SocketError ECONNABORTED for a
  // connection that went away before it was taken.
  AcceptedSocket Accept(SSL_CTX* tlsContext);

  // The socket for readiness waits.
  int Socket() const noexcept { return socket_.Get(); }
  // The address it was opened for, as the bind address list gave it.
  const IPAddress& Address() const noexcept { return address_; }
  // The port the socket is bound to (the system's choice for a configured port 0).
  std::uint16_t Port() const;
  // The same, for the tests that listen on port 0.
  std::uint16_t PortForTest() const { return Port(); }

 private:
  HandleHolder socket_;
  IPAddress address_;
  const HTTPServerConfiguration& configuration_;
};

using ListeningSocketList = std::vector<std::unique_ptr<ListeningSocket>>;

// The address and bound port of each socket, for ListeningEndpoints::Set.
std::vector<ListeningEndpoint> ListeningEndpointsOf(const ListeningSocketList& sockets);

// Opens one listening socket for each address of ParseBindAddressList(BindAddressList) and appends
// it to `sockets`; an address that cannot be opened is logged on "critical" in one line, "Can't
// listen on address [<address>]: " and one sentence with the system's words and what to do, and
// skipped: "port 52311 is taken by another program (Address already in use): stop it, or give this
// relay another port in _VYDRelay_HTTPServer_PortNumber."; for a port that only connections closed
// lately hold (TIME-WAIT, as the system's tables of sockets show: PortUse.h), "port 52311 is held
// by connections that closed lately and linger in TIME-WAIT, which the system keeps up to a minute
// (Address already in use): they end by themselves, and the relay listens at its next try after.";
// an address of another machine, a port below 1024 without root likewise. A list that names no
// usable address says so in one sentence. With "debug" on, each address is logged first as
// "Opening socket with IP address: <address>". True when `sockets` is not empty afterwards.
bool OpenListeningSockets(const HTTPServerConfiguration& configuration,
                          ListeningSocketList& sockets);

// OpenListeningSockets until it opens something. A list that names no address at all ends it at
// once: what the list refused goes to the console, and it raises NoAddressToListenOn with the
// sentence that says so (Errors.h), unlogged, for the caller to report as the start's end. A try
// that opens nothing is one line on "critical": "Unable to start http server: socket may already
// be in use on port <PortNumber>, next retry in 30 seconds and every 30 seconds until it listens."
// when a port was taken, else "Unable to start http server on port <PortNumber>, next retry ...",
// followed by the "Can't listen on address" sentence of each address; then it waits 30 s on the
// stop event (on the process's clock) and tries again. The line is said once for a spell of tries
// that fail alike, and again only when a try fails otherwise (another cause, another address).
// Once sockets are open, logs what the try left out (each address in its line), then on
// "critical" "Listening on <address>:<port> (<protocols>)"
// for each (an IPv6 address in brackets; the protocols "HTTP and HTTPS" in mixed mode, else "HTTPS"
// with UseSSLFlag, else "HTTP") and answers true; false, with `sockets` empty, as soon as the stop
// event is set. With a console (the console run; null otherwise) the same lines go there too, the
// address list's refused pieces with their sentences before them.
bool StartHTTPServer(const HTTPServerConfiguration& configuration, const Event& stopEvent,
                     ListeningSocketList& sockets, ConsoleLines* console = nullptr);
