#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the download manager's pieces. The whitelist raises none of its own (loading lets
// out the file layer's failures and the conversion's CharacterSetResult; matching raises nothing);
// the manager lets out the download state's, the cache's and the file layer's failures.

// A finished download whose digest differs from a requested one: "Requested {algorithm} {hex}
// does not match actual {algorithm} {hex}". The file was deleted.
class DownloadHashFailure : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// A finished download of another size than requested: "Requested size {expected} does not match
// actual size {actual}". The file was deleted.
class DownloadSizeFailure : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
