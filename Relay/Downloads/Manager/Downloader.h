#pragma once
#include <memory>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

class DownloadJobStop;
class ThreadGroup;

// What a transfer may do with its download's own URL, the candidate after the parent's mirror.
enum class OwnURLUse {
  // Not fetched: a present download whitelist does not name it.
  kRefused,
  // Fetched, but never from an address of this machine, a loopback or a link-local one, whatever
  // name or redirect leads there (MayDialOffThisMachine): a URL a client chose, without a
  // whitelist.
  kOffThisMachine,
  // Fetched wherever it leads: the parent's signed lists gave it, or the whitelist names it.
  kAnywhere,
};

// What the download manager starts every transfer through. The relay's implementation fetches
// from the parent's download mirror and, where allowed, from the target's own URL.
// Ownership: the manager borrows it; it must outlive the manager's Stop. Threads: Download and
// SayRoundFailures are called on the manager's round thread (Download also in Start and Stop,
// while no round runs).
class Downloader {
 public:
  virtual ~Downloader() = default;

  // Starts one transfer of the target into the file on a new thread of the group and returns at
  // once; the transfer ends through exactly one of the manager's result callbacks, and stops
  // (DownloadSuspended) when `stop` asks it to: the transfer keeps `stop` for as long as it runs,
  // and tells it how its bodies go (DownloadJobProgress).
  // A download completed at once (a hash-index copy) is reported before this returns. The own
  // URL is fetched as `ownURL` says (kRefused: only the parent's mirror is tried). A failure to
  // start raises.
  virtual void Download(const DownloadRequestTarget& target, const FileLocation& file,
                        ThreadGroup& threads, const std::shared_ptr<DownloadJobStop>& stop,
                        OwnURLUse ownURL) = 0;
  // The end of the manager's round: says what the transfers' requests met since the last call, in
  // as few lines as it can (the relay's: one line a parent and kind of failure, RelayDownloader.h).
  // Never raises.
  virtual void SayRoundFailures() noexcept {}
};
