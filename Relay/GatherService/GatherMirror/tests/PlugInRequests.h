#pragma once
#include <atomic>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"

// LoopbackRequestFixture's request pieces without its scratch root (the gather state fixture has
// one): requests from a loopback client, run on the test's thread.
struct PlugInRequests {
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  HTTPServerConfiguration configuration{"VYDRelay"};
  LoopbackRequests requests{configuration};
  std::atomic<bool> stopped{false};
  TestClient client;

  // The answer to "{method} /{path}" with the extra head lines, sent from `from`.
  ClientAnswer Send(HTTPPlugIn& plugIn, const std::string& method, const std::string& path,
                    const std::string& headLines, const char* from = "127.0.0.2") {
    const SharingPtr<HTTPRequestParameters> request =
        requests.Request(client,
                         method + " /" + path + " HTTP/1.1\r\nHost: relay\r\n" + headLines +
                             "Content-Length: 0\r\n\r\n",
                         from);
    plugIn.RunRequest(request, stopped, configuration);
    return client.ReadAnswer();
  }
};
