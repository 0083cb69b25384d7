#pragma once
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

// A systemctl for tests of the service shell: a shell script "bin/systemctl" in the scratch root,
// found first on PATH while this lives, with VYD_SYSTEMD_DIR set to the scratch root's "units".
// The script records each call's arguments as one line, answers "is-active" with the next of the
// scripted states (the stuck state, else "inactive", when none is left; exit 0 for "active", else
// 3) and exits from every other command with 0. A command given a status exits with it at once,
// after writing its scripted reason to standard error, "is-active" too (with no state then). A
// command may first send a signal to the process that called it (the test's). PATH and
// VYD_SYSTEMD_DIR come back when it goes. Raises TestFixtureError when the script cannot be
// written. The scratch root must outlive it.
class ScriptedSystemctl {
 public:
  explicit ScriptedSystemctl(const ScratchDirectory& scratch);
  ScriptedSystemctl(const ScriptedSystemctl&) = delete;
  ScriptedSystemctl& operator=(const ScriptedSystemctl&) = delete;

  // The arguments of every call so far, one line per call ("enable VYDRelay.service").
  std::vector<std::string> Calls() const;
  // The answers of the next "is-active" calls, one per line ("active\ndeactivating\n").
  void SetStates(const std::string& states);
  // The exit status of every later call of the command ("start", "daemon-reload", "enable",
  // "is-active"), and what it writes to standard error then (lines ended by "\n").
  void SetExitStatus(const std::string& command, int status, const std::string& reason = "");
  // The answer of "is-active" once the scripted states are used up ("activating": a unit that
  // never gets further).
  void SetStuckState(const std::string& state);
  // Every later call of the command first sends the signal ("INT", "TERM") to its caller.
  void SignalCallerAt(const std::string& command, const std::string& signal);
  // The unit folder (VYD_SYSTEMD_DIR) and the text of the unit `name` in it, empty when missing.
  std::string UnitsFolder() const;
  std::string Unit(const std::string& name) const;

 private:
  std::string folder_;
  ScopedEnvironment path_;
  ScopedEnvironment units_;
};
