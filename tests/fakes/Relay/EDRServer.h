#pragma once
#include "Relay/EDRRelay/EDRRelay.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"

// The test server with the EDR relay's filter in front of its router, as the relay's HTTP server
// will have it: a listed request leaves the server for the relay's queues.
// Ownership: borrows the relay, which outlives it. Threads: as TestHTTPServer.
class EDRServer : public TestHTTPServer {
 public:
  // `sockets`, when given, are the listening sockets, opened before (null: the server opens them).
  EDRServer(const HTTPServerConfiguration& configuration, const PlugInRegistry& registry,
            Event& stopEvent, EDRRelay& relay, ListeningSocketList* sockets = nullptr)
      : TestHTTPServer(configuration, registry, stopEvent, sockets), relay_(relay) {}

 protected:
  int FilterRequest(const SharingPtr<HTTPRequestParameters>& request) override {
    return relay_.SubmitRequestToEDR(request);
  }

 private:
  EDRRelay& relay_;
};
