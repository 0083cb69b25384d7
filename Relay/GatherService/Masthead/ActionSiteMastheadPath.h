#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The action-site masthead, the file "ActionSite.apmm" in the storage folder of the client
// installed on the same machine (GetClientStorageLocation). Read at every call. When the client's
// storage path is absent or empty, logs "Client StoragePath Registry entry missing." on the
// critical channel and raises UnknownMastheadLocation. Threads: any thread.
FileLocation ActionSiteMastheadPath();
