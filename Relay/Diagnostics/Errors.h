#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the diagnostics page and its sessions.

// A session was to be opened under a token longer than DiagnosticsSession::kMostTokenBytes.
class InvalidSessionToken : public NonDumpableExceptionPL {
 public:
  InvalidSessionToken() : NonDumpableExceptionPL("Invalid session token") {}
};
