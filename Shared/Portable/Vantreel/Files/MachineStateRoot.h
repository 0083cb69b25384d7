#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The directory under which the relay keeps all of its machine state (settings hives, the machine
// key, its temporary folder, the folders its settings name): the environment variable VYD_ROOT, or
// "/var/opt/tarvok" when it is unset or empty. Read at every call, so a test sets it per test.
// Nothing is created here.
FileLocation MachineStateRoot();
