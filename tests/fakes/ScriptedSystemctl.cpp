/*
 * Steers a shell script that stands in for systemctl through small files in the scratch root. The
 * setters write the files, the script looks at them afresh on each call, and the test reads the
 * call log back the same way. A setter therefore affects the next call without a new script.
 */
#include "tests/fakes/ScriptedSystemctl.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "tests/fakes/Errors.h"

namespace {

// The order matters: a call is logged before its signal goes out, and a scripted status ends it
// before any state is used up. With states "active\ndeactivating\n", the first is-active prints
// "active", exits 0 and leaves "deactivating"; the second prints that and exits 3.
const char kScript[] = R"SH(#!/bin/sh
dir=$(dirname "$0")/..
echo "$*" >> "$dir/calls"
[ -f "$dir/signal-$1" ] && kill -"$(cat "$dir/signal-$1")" "$PPID"
if [ -f "$dir/status-$1" ]; then
  [ -f "$dir/reason-$1" ] && cat "$dir/reason-$1" >&2
  exit "$(cat "$dir/status-$1")"
fi
case "$1" in
  is-active)
    state=inactive
    [ -f "$dir/stuck" ] && state=$(cat "$dir/stuck")
    if [ -s "$dir/states" ]; then
      state=$(head -n 1 "$dir/states")
      tail -n +2 "$dir/states" > "$dir/states.next"
      mv "$dir/states.next" "$dir/states"
    fi
    echo "$state"
    [ "$state" = active ] && exit 0
    exit 3;;
esac
exit 0
)SH";

// The folder of the script, written before PATH names it.
std::string WriteScript(const ScratchDirectory& scratch) {
  std::error_code failed;
  std::filesystem::create_directories(scratch.Path("bin"), failed);
  std::filesystem::create_directories(scratch.Path("units"), failed);
  const std::string script = scratch.Path("bin/systemctl");
  WriteFile(script, kScript);
  // chmod fails on a missing file, so it also catches a script that could not be created.
  if (failed || chmod(script.c_str(), 0755) != 0) {
    throw TestFixtureError("cannot write " + script);
  }
  return scratch.Path();
}

std::string SearchPathWithScript(const std::string& folder) {
  const char* path = getenv("PATH");
  // Without a PATH no colon is added, as an empty entry would mean the current directory.
  return folder + "/bin" + (path != nullptr ? ":" + std::string(path) : "");
}

}  // namespace

// folder_ is declared first, so it is ready when the other two members are built from it.
ScriptedSystemctl::ScriptedSystemctl(const ScratchDirectory& scratch)
    : folder_(WriteScript(scratch)),
      path_("PATH", SearchPathWithScript(folder_)),
      units_("VYD_SYSTEMD_DIR", folder_ + "/units") {}

std::vector<std::string> ScriptedSystemctl::Calls() const {
  std::vector<std::string> calls;
  std::istringstream lines(ReadFile(folder_ + "/calls"));
  for (std::string line; std::getline(lines, line);) {
    calls.push_back(line);
  }
  return calls;
}

void ScriptedSystemctl::SetStates(const std::string& states) {
  WriteFile(folder_ + "/states", states);
}

void ScriptedSystemctl::SetExitStatus(const std::string& command, int status,
                                      const std::string& reason) {
  WriteFile(folder_ + "/status-" + command, std::to_string(status));
  if (!reason.empty()) {
    WriteFile(folder_ + "/reason-" + command, reason);
  }
}

void ScriptedSystemctl::SetStuckState(const std::string& state) {
  WriteFile(folder_ + "/stuck", state);
}

void ScriptedSystemctl::SignalCallerAt(const std::string& command, const std::string& signal) {
  WriteFile(folder_ + "/signal-" + command, signal);
}

std::string ScriptedSystemctl::UnitsFolder() const { return folder_ + "/units"; }

std::string ScriptedSystemctl::Unit(const std::string& name) const {
  return ReadFile(UnitsFolder() + "/" + name);
}
