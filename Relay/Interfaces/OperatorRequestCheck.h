#pragma once

class HTTPRequestParameters;

// Whether a request comes from an operator: a diagnostics session that may run the plug-ins'
// operator commands. The relay's DiagnosticsSessionStore implements it.
// Ownership: borrowed; the owner outlives the plug-ins. Threads: any request thread at once.
class OperatorRequestCheck {
 public:
  virtual ~OperatorRequestCheck() = default;
  virtual bool IsOperatorRequest(const HTTPRequestParameters& request) = 0;
};
