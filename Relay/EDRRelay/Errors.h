#pragma once
#include "Relay/EDRRelay/UV/Errors.h"
#include "Shared/Portable/Vantreel/SQLite/Errors.h"

// Failures of the EDR relay. It raises no class of its own: nothing of it raises to the server
// (SubmitRequestToEDR and the usage database log their failures), except the construction of the
// relay, which passes on what making a thread raises (UV::Error, UV::UVLoopNewFailed, the thread
// failures of Threads/).
