#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the download requests of child relays.

// A child asked for a dynamic download with no sha1 or sha256 digest, which the cache could never
// find: "A dynamic download needs a sha1 or sha256 digest".
class UnverifiableDownloadRequestTarget : public NonDumpableExceptionPL {
 public:
  UnverifiableDownloadRequestTarget();
};
