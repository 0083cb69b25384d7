#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the diagnostics page and its sessions.

// A session was to be opened under a token longer than DiagnosticsSession::kMostTokenBytes.
class InvalidSessionToken : public NonDumpableExceptionPL {
 public:
  InvalidSessionToken() : NonDumpableExceptionPL("Invalid session token") {}
};

// The relay status and the health check have no failure classes of their own; they pass on those
// of the readers and the parent requester:
// - "relay-status" answers 400 to the body reader's and the document reader's failures
//   (NoJSONValue, InvalidJSON, DataOverflow, ZlibError, JSONTypeMismatch, NoSuchJSONValue,
//   NumeralTooLarge); HTTPBodySizeLimitReached and the connection's own failures end the request
//   through the plug-in base.
// - UpdateAndSendRelayStatus raises UnexpectedHTTPResponse for any status but 200, the transfer's
//   error (curl::Error) and StopRequest; the scheduler logs them and keeps the task.
// - RelayHealthCheck::Run raises the failures of a whole step: DirectoryCreateFailed for a scratch
//   folder that cannot be made, the file errors of a sites folder that cannot be listed, and what
//   the mailbox recovery raises.
