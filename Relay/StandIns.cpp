/*
 * Keeps the noted names in one process-wide set behind a mutex; the set sorts them and drops
 * repeats.
 */
#include "Relay/StandIns.h"

#include <mutex>
#include <set>

namespace {

struct StandInNames {
  std::mutex lock;
  std::set<std::string> names;
};

StandInNames& Names() {
  // Never deleted, so the set outlives static destruction and late callers still find it.
  static StandInNames* const names = new StandInNames;
  return *names;
}

}  // namespace

void NoteStandIn(UText<UTF8> name) {
  StandInNames& names = Names();
  const std::lock_guard<std::mutex> hold(names.lock);
  names.names.insert(name.StdString());
}

std::vector<std::string> StandInNamesForTest() {
  StandInNames& names = Names();
  const std::lock_guard<std::mutex> hold(names.lock);
  return std::vector<std::string>(names.names.begin(), names.names.end());
}
