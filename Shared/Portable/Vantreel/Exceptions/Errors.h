#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"

// Failures of exception capture. Windows::Error (WindowsError.h) is the failure of a system call.

// Stands for a caught exception that no registered capture recognised; its holder rethrows this.
class ExceptionCannotBeCopied : public DebuggableException {};
// A captured standard exception: its what() text survives, its class does not.
class CopiedStdException : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};
// An internal requirement check failed (RaiseRequirementFailure): a fault of the relay's own code.
// Message "Requirement failure at {f}: {n} ({s})" with the source file's base name, the line and
// the condition.
class RequirementFailure : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};
