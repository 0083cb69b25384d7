#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

class BackgroundWorker;

// The upload manager as the switch of the parent relay sees it: a worker to pause and the host it
// forwards to. The relay's UploadManager implements it; a relay started without a parent URL has
// none.
// Ownership: borrowed; the owner outlives the plug-ins. Threads: any thread.
class UploadParentSwitch {
 public:
  virtual ~UploadParentSwitch() = default;
  // The worker that forwards the uploads, paused around SetParentRelayHost.
  virtual BackgroundWorker& Worker() = 0;
  // Called only while Worker() is paused.
  virtual void SetParentRelayHost(UText<UTF8> host) = 0;
};
