#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "Relay/Downloads/Manager/DownloadReceivers.h"

// The targets handed to the manager, as texts, one list per call: `queued` with their modes and
// requesters as RequestDownloads got them.
struct RecordingDownloadRequests : DownloadRequestReceiver {
  using DownloadRequestReceiver::RequestDownloads;
  void RequestDownloads(const std::vector<DownloadRequestTarget>& targets, QueueMode mode,
                        const ClientAddressKey& requester) override {
    const std::lock_guard<std::mutex> hold(lock);
    queued.push_back(Texts(targets));
    modes.push_back(mode);
    requesters.push_back(requester);
  }
  static std::vector<std::string> Texts(const std::vector<DownloadRequestTarget>& targets) {
    std::vector<std::string> texts;
    for (const DownloadRequestTarget& target : targets) {
      texts.push_back(FormatDownloadRequestTarget(target).Text().StdString());
    }
    return texts;
  }

  std::mutex lock;
  std::vector<std::vector<std::string>> queued;
  std::vector<QueueMode> modes;
  std::vector<ClientAddressKey> requesters;
};
