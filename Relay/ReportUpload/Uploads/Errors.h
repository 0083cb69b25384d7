#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of uploads.

// The hash state of a console upload: no upload in progress has the key.
class GUIDNotInHashMap : public NonDumpableDebuggableException {};
// The hash state of a console upload is held by another request's LockedHashSet.
class LockedHashSetInUse : public NonDumpableDebuggableException {};
// The final digest of a LockedHashSet was asked for before its End.
class HashCalculationNotFinished : public DebuggableException {};

// A request of a file upload that cannot be served, with the text its sender is answered.
class UploadRequestError : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// The digest of a complete upload differs from the one its sender declared.
class HashMismatch : public NonDumpableDebuggableException {};
// A complete console upload is not of the size its sender declared.
class FileSizeMismatch : public NonDumpableDebuggableException {};
