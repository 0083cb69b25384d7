#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"

// The marker of expected failures (bad input, a peer's error, a missing file). The crash-report
// guard of the service looks for it among a thrown object's types and never writes a report for
// such an exception.
class NonDumpableException {
 public:
  virtual ~NonDumpableException() = default;
};

// An expected failure with a message: operations as ExceptionPL.
class NonDumpableExceptionPL : public ExceptionPL, public NonDumpableException {
 public:
  using ExceptionPL::ExceptionPL;
};

// An expected failure without data: its message is its class name.
class NonDumpableDebuggableException : public DebuggableException, public NonDumpableException {};
