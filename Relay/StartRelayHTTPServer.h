#pragma once
#include "Relay/RelayServerComponents.h"

class HTTPServer;

// The relay's HTTP(S) server for the life of the run: the last step of RelayRun, on the service
// thread. In order:
// 1. Reads authenticating mode ("_VYDRelay_Comm_Authenticating", kind 2, any number but 0 is on)
//    and marks the settings as a relay's: AllowSSLMixedMode, plain HTTP and TLS on one port.
// 2. Makes the plug-in registry and adds the start's own plug-ins (gather mirror, download
//    mirror, key exchange, client certificate update, post file, fast question) as they exist.
// 3-6. Chooses and loads the TLS credentials (RelayTLSCredentials.h: current or legacy pair by
//    the masthead's choice, the protected key, the chain file). Without them an authenticating
//    relay refuses to start: AuthenticatingWithoutCredentials, raised before any port is open,
//    which the run says on critical and on the console; a plain one goes on without them.
// 7. RegisterRelayPlugIns.
// 8. Opens the listening sockets (StartHTTPServer: retried every 30 s, with the one critical line
//    "Unable to start http server: socket may already be in use on port {port}, next retry in 30
//    seconds and every 30 seconds until it listens. Can't listen on address [...]: ..." said once
//    for tries that fail alike, then "Listening on {address}:{port} (HTTP and HTTPS)" for each;
//    the console, when there is one, is told as well); a stop meanwhile returns without a server.
//    A bind address list that names no address raises NoAddressToListenOn at once, which ends the
//    run. The endpoints it opened become the relay's own (RelayServerComponents::ownEndpoints).
// 9. Builds the server (RelayHTTPServer.h), given the masthead's signers in authenticating mode
//    (ClientTrustStore.h) and the clearing of an old action-site epoch's mailboxes and downloads
//    (ActionSiteEpochClearing.h); HTTPServer.h: in mixed mode it makes a self-signed "Tarvok
//    Server" certificate, which TLS clients see without the relay's credentials).
// 10. With the credentials, a TLS context from the chain file and the key (TLS 1.2 at least when
//    RequireTLS12) replaces it. It is made before step 8: a context that libssl refuses (a
//    certificate signed with SHA-1) raises before any port is open, which ends the run.
// 11. Authenticating: clients are asked for a certificate, any accepted by the handshake.
// 12. The outgoing notification queue is told that the relay listens (NotifyOwnClientRegister),
//    so that the local client registers through it; the run's observer, when there is one, is
//    told the server is built (RelayRunObserver::ServerBuilt).
// 13. Pumps until the stop event is set.
// Returning (also by an exception) destroys the server, then closes the listening sockets,
// deletes the chain file, releases the credentials and destroys the plug-ins.
void StartRelayHTTPServer(const RelayServerComponents& components);
