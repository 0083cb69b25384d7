#pragma once
#include <optional>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Targets/DownloadStateRecord.h"
#include "Relay/Downloads/Manager/CompletedDownload.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// The two faces of the download manager that its producers see: where the transfers report how
// each download ended, and where the plug-ins and the upstream requester hand in targets to queue
// (the DownloadRequest plug-in hands its own through DownloadHandOver::TargetHold). Both only
// append under the manager's lock; every decision comes in its next round.
// Ownership: borrowed by the producers, and outlives them. Threads: any thread, at once.
class DownloadResultReceiver {
 public:
  virtual ~DownloadResultReceiver() = default;
  // Every started download ends with exactly one of the three.
  virtual void DownloadSucceeded(const DownloadRequestTarget& target,
                                 const std::optional<OpenSSLHashValue>& transferDigest) = 0;
  virtual void DownloadFailed(const DownloadRequestTarget& target,
                              const DownloadErrorRecord& error) = 0;
  virtual void DownloadSuspended(const DownloadRequestTarget& target) = 0;
};

// The requester of the downloads the relay asks for itself (the parent's pings, due retries, those
// resumed at start): a key that no client has (0.0.0.0).
inline constexpr ClientAddressKey kRelayItself{};

class DownloadRequestReceiver {
 public:
  virtual ~DownloadRequestReceiver() = default;
  // Targets to queue for download in the mode, asked for by `requester`: the client address whose
  // share of the download jobs they take (ServiceDownloadManager.h).
  virtual void RequestDownloads(const std::vector<DownloadRequestTarget>& targets, QueueMode mode,
                                const ClientAddressKey& requester) = 0;
  // The relay's own (kRelayItself).
  void RequestDownloads(const std::vector<DownloadRequestTarget>& targets, QueueMode mode) {
    RequestDownloads(targets, mode, kRelayItself);
  }
};
