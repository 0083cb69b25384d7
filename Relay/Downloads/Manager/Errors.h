#pragma once
#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the download manager's pieces. The whitelist raises none of its own (loading lets
// out the file layer's failures and the conversion's CharacterSetResult; matching raises nothing);
// the manager lets out the download state's, the cache's and the file layer's failures. A finished
// download's checks raise the failures of its targets (Targets/Errors.h: DownloadHashFailure,
// DownloadSizeFailure), after deleting the file.

// A DownloadRequest's targets found no room among the targets waiting for the download manager
// (DownloadHandOver.h): "Too
// many download targets are waiting for the download manager. Try again later."
class DownloadTargetsRefused : public NonDumpableExceptionPL, public ShareRefusal {
 public:
  DownloadTargetsRefused()
      : NonDumpableExceptionPL(UText<UTF8>(
            "Too many download targets are waiting for the download manager. Try again later.")) {}
};
