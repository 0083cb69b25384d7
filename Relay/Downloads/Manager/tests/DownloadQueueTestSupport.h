#pragma once
#include <set>
#include <string>

#include "Relay/Downloads/Manager/DownloadQueue.h"
#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// Rows in memory behind a queue, as the download state keeps them for it: a download is queued
// unless it is queued already or the test refuses it; what the queue suspends may be queued again.
struct FakeQueueRows : DownloadQueueRows {
  bool MayQueue(const DownloadRequestTarget& target, QueueMode) override {
    return !queued.contains(TextOf(target)) && !refused.contains(TextOf(target));
  }
  void SetQueued(const DownloadRequestTarget& target) override {
    queued.insert(TextOf(target));
    suspended.erase(TextOf(target));
  }
  void SetSuspended(const DownloadRequestTarget& target) override {
    queued.erase(TextOf(target));
    suspended.insert(TextOf(target));
  }
  bool StepEnds() override { return false; }
  // A download that left the queue to run: its row is no longer QUEUED.
  void Started(const DownloadRequestTarget& target) { queued.erase(TextOf(target)); }

  static std::string TextOf(const DownloadRequestTarget& target) {
    return FormatDownloadRequestTarget(target).Text().StdString();
  }

  std::set<std::string> queued;
  std::set<std::string> suspended;
  std::set<std::string> refused;
};

inline ClientAddressKey KeyOf(const std::string& address) {
  return ClientAddressKey::Of(IPAddress(UText<UTF8>(address)));
}

// Whether the stop asks its transfer to end.
inline bool IsStopped(Interruptor& stop) {
  try {
    stop.CheckForStop();
    return false;
  } catch (const StopRequest&) {
    return true;
  }
}
