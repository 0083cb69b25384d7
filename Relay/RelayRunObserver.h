#pragma once

class GatherState;
class HTTPServer;
class RelayRegistrationList;
class RevocationStore;

// What a run tells the one that started it at two points of its sequence, on the service thread;
// the relay's own runs have none, tests watch and drive a whole run through it. Each function
// must return for the run to go on.
// Ownership: borrowed by the run, which it outlives.
class RelayRunObserver {
 public:
  virtual ~RelayRunObserver() = default;
  // Once the scheduler runs, before the server starts; the list, the gather state and the run's
  // revocation store live until RelayRun returns.
  virtual void SchedulerStarted(RelayRegistrationList& registrations, GatherState& gatherState,
                                RevocationStore& revocations) = 0;
  // Once the HTTP server is built, before it pumps; the server lives until the pump returns (its
  // PortForTest gives the bound port of a run on PortNumber 0).
  virtual void ServerBuilt(HTTPServer& server) = 0;
};
