#pragma once
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the download state database beyond the SQLite layer's own SQLite::Error.

// A status change that the state machine does not allow: "Invalid download state change ({from} ->
// {to})" with the two status names. Nothing was written.
class InvalidDownloadStateChange : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// A stored 32-bit column (action ID, index, status, retry count, error kind, version) holds a
// value with any of its upper 32 bits set: "SQLite integer value out of range".
class DownloadStateValueOutOfRange : public ExceptionPL {
 public:
  DownloadStateValueOutOfRange() : ExceptionPL(UText<UTF8>("SQLite integer value out of range")) {}
};
