#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// The failures of the relay's executable itself. Otherwise the run sequence ends on the failures
// of the components it builds (a missing storage path raises MissingRegistrySetting, Settings/),
// which the run callback logs as "Error detected during RelayRun() :" with their text.

// Another process holds the state root's lock (StateRootLock.h): "Another VYDRelay runs on this
// state root (pid {pid})." ("... state root." when its ID cannot be read).
class StateRootInUse : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// The state root's lock file can be neither replaced, opened nor locked, or another account's
// process holds it: "Cannot lock the state root with {path}: {error text or reason}".
class StateRootLockFailed : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// The state root itself does not exist (StateRootLock.h): "The state root {root} does not exist:
// ..." with how to make it, a trial's seeder or `make run`.
class StateRootMissing : public NonDumpableExceptionPL {
 public:
  explicit StateRootMissing(const std::string& root);
};
// An authenticating relay found no usable TLS credentials of its own (RelayTLSCredentials.h):
// "Cannot start in authenticating mode: the client certificates either do not exist or are not
// valid. The client must perform a successful key exchange before authenticating mode can be
// used."
class AuthenticatingWithoutCredentials : public NonDumpableExceptionPL {
 public:
  AuthenticatingWithoutCredentials()
      : NonDumpableExceptionPL(
            "Cannot start in authenticating mode: the client certificates either do not exist or "
            "are not valid. The client must perform a successful key exchange before "
            "authenticating mode can be used.") {}
};
