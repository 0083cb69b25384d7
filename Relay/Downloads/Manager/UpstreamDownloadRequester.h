#pragma once
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

class ThreadGroup;
class ThreadInterruptor;

// Asks the relay's parent for downloads the relay does not have yet.
// Ownership: the manager borrows it; it must outlive the manager's Stop. Threads: called on the
// manager's round thread.
class UpstreamDownloadRequester {
 public:
  virtual ~UpstreamDownloadRequester() = default;

  // Asks the parent for the targets on a new thread of the group and returns at once; the targets
  // the parent reports available come back through ServiceDownloadManager::RequestDownloads with
  // QueueMode::kRetryNow, each with its requester: `requesters[i]` asked for `targets[i]` (the relay
  // itself for those past the end of `requesters`). Stops when the interruptor's flag is set.
  virtual void RequestFromParent(const std::vector<DownloadRequestTarget>& targets,
                                 const std::vector<ClientAddressKey>& requesters,
                                 ThreadGroup& threads, ThreadInterruptor& interruptor) = 0;
  // Whether a request of RequestFromParent has not ended yet: the manager asks again only after
  // it ended (by the parent's answer, its failure or its deadline), so that a parent that never
  // answers holds one request at a time. Any thread.
  virtual bool IsAsking() const { return false; }
  // False from a request the parent did not answer (no answer, a failure status, a reply that does
  // not read or names none of the targets asked) until one it answers, and while there is no
  // parent: a target asked of it then need not wait for its word. Any thread.
  virtual bool IsParentAnswering() const { return true; }
  // Whether the relay has a parent to ask for downloads now: one without fetches what it is asked
  // itself, at once. The round's thread.
  virtual bool HasParent() const { return true; }
};
