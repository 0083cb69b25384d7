/*
 * Asks the manager's interruptor first, then raises StopRequest if the job's own flag is set.
 */
#include "Relay/Downloads/Manager/DownloadJobStop.h"

#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"

void DownloadJobStop::CheckForStop() {
  manager_.CheckForStop();
  if (stopped_) {
    throw StopRequest();
  }
}
