#pragma once
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Text/UText.h"

// Stand-ins for operations of components that the relay does not build yet. A component that
// calls such an operation reaches it through a record of functions named after the operations
// (as RelayHTTPRequesterFunctions); the run sequence binds each function through BindStandIn,
// which notes the operation's name. When the owning component exists, its binding replaces the
// BindStandIn call, and the name no longer appears. Threads: the service's thread binds; the
// stand-ins themselves may run on any thread.

// Notes the name (StandInNamesForTest) and answers the callable, to be stored in the record.
void NoteStandIn(UText<UTF8> name);
template <class Callable>
Callable BindStandIn(UText<UTF8> name, Callable callable) {
  NoteStandIn(name);
  return callable;
}
// The names bound through BindStandIn in this process so far, sorted, each once.
std::vector<std::string> StandInNamesForTest();
