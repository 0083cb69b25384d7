#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/Relay/OwnClientReceiver.h"
#include "tests/fakes/Relay/RelayProcess.h"

// What the road tests of the real relay share: a bounded wait for a condition and the start of the
// relay.

// Waits (two minutes at most, looking every 20 ms) until the condition holds.
template <class Condition>
bool WaitFor(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Seeds the state root of VYD_ROOT as `make run` seeds one (storage folders, the development
// masthead) and sets the relay's port to a free one, which it answers.
inline std::uint16_t SeedRelayRoot() {
  WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions", "StoragePath",
                           "server");
  WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions", "StoragePath",
                           "client");
  SeedDevelopmentMasthead();
  const std::uint16_t port = FreePort();
  WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber",
                           std::to_string(port));
  return port;
}

// Starts the relay in the console ("-d") and waits until it listens, which it shows by telling its
// own client to register; false when that did not come within 50 s (a relay that cannot listen at
// once tries again after 30 s).
inline bool StartListeningRelay(std::optional<RelayProcess>& relay, OwnClientReceiver& ownClient) {
  relay.emplace(std::vector<CopiedUString<UTF8>>{CopiedUString<UTF8>("-d")});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  while (std::chrono::steady_clock::now() < deadline) {
    if (OwnClientReceiver::IsRegisterDatagram(ownClient.Receive())) {
      return true;
    }
  }
  return false;
}
